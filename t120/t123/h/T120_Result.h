// Result and reason codes shared by the transport, MCS and conference
// control layers. A value means the same kind of failure in every layer and
// is passed up through the sink callbacks without translation.
#pragma once

enum T120_Result : int {
    T120_RESULT_SUCCESS = 0,
    T120_RESULT_FAILURE = -1,          // memory, thread start, a full queue on post

    T120_RESULT_NOT_FOUND = 10001,
    T120_RESULT_EXISTS = 10002,
    T120_RESULT_UNSUPPORTED = 10003,
    T120_RESULT_BUSY = 10004,
    T120_RESULT_OUT_OF_RANGE = 10005,
    T120_RESULT_WRONG_STATE = 10006,
    T120_RESULT_INVALID_ARGUMENT = 10007, // also a failed connection without a result of its own
    T120_RESULT_QUEUE_FULL = 10008,
    T120_RESULT_IO_ERROR = 10009,
    T120_RESULT_PENDING = 10010,
    T120_RESULT_NOT_CONDUCTOR = 10011,
};

// Why a connection ended (on_ts_disconnect_indication and the layers above).
enum T120_Reason : int {
    T120_REASON_WRITE_FAILED = 2,          // a socket write failed while sending data or a keep-alive
    T120_REASON_PROTOCOL_ERROR = 20002,    // read error, closed socket, framing error
    T120_REASON_TIMEOUT = 20003,           // keep-alive or setup time-out
    T120_REASON_CHANNEL_CLOSED = 20004,    // the network service closed the channel; a rejected connect
    T120_REASON_DISCONNECTED = 20005,      // the peer disconnected, bad data, a requested disconnect
    T120_REASON_GRACEFUL = 20006,          // a graceful disconnect completed or its limit expired
};

// Outcome of an outgoing connect (on_ts_connect_confirm), 0 when connected.
enum TS_Connect_Result : int {
    TS_CONNECT_SUCCESS = 0,
    TS_CONNECT_IO_ERROR = 30001,   // the connect request could not be written, or I/O failed while connecting
    TS_CONNECT_FAILED = 30002,     // the network connect failed or the setup timer expired
    TS_CONNECT_REFUSED = 30003,    // the peer answered with a disconnect or a close
};
