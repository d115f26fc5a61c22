// One accepted HTTP connection of the web server library, as page code, web
// modules and the transport service's WebSocket hand-over see it. The web
// server implements it; the program and the library share this one
// declaration.
//
// Every operation takes the connection's recursive mutex; Read and Write
// block (releasing it while they wait) up to the web server's timeout, counted
// afresh for each wait. Once the connection is destroyed, Read and Write give
// -1, GetPeerName 0, SetTimer and KillTimer -1, TakeOverChannel 6; the object
// lives until its last reference goes.
#pragma once

#include "NS_Interface.h"

class IWebTransport {
public:
    // Events of the connection. No implementation ships with the system. The
    // connection keeps the listener as a plain pointer and forgets it when
    // it is destroyed and at the end of every request. Callbacks run with the
    // connection's mutex held; a listener must not block and may call back
    // into the connection only on the calling thread.
    class ITransportListener {
    public:
        // The connection is destroyed (on the destroying thread); reason 1.
        virtual void OnTransportClosed(int reason) = 0;
        // Bytes arrived while a request is handled (I/O thread).
        virtual void OnTransportReadable() = 0;
        // The channel takes more bytes while a request is handled (I/O thread).
        virtual void OnTransportWritable() = 0;
        // A timer set through SetTimer fired; repeat is the channel's
        // remaining-count value for this firing (I/O thread).
        virtual void OnTransportTimer(unsigned id, unsigned repeat) = 0;

    protected:
        ~ITransportListener() = default;
    };

    // Results.
    enum {
        NO_CHANNEL = 6,        // TakeOverChannel: the connection has no channel
        OWN_TIMER_REFUSED = -2 // SetTimer with the connection's own timer id
    };
    // The connection's own head, body and keep-alive timer.
    enum { OWN_TIMER_ID = 11 };
    // Read modes.
    enum {
        READ_NOWAIT = 0,   // 0 at once when nothing is there, else all bytes
        READ_SOME = 1,     // return once at least one byte was read
        READ_ALL = 2,      // wait until all bytes were read (any other mode too)
    };

    // A caller that keeps the interface beyond its request holds a reference.
    virtual void AddRef() = 0;
    virtual void ReleaseRef() = 0;
    // Registers the sink that receives the network channel when the current
    // request ends (after its response was sent); keep-alive ends for this
    // connection and the sink is AddRef'd. 0, or NO_CHANNEL (nothing stored).
    virtual int TakeOverChannel(NS_Channel_Sink* sink) = 0;
    // Sends all bytes: length, 0 for length 0, -1 or the channel's negative
    // send result on failure (the connection is destroyed then).
    virtual int Write(const void* data, int length) = 0;
    // Bytes read (first those already received beyond the request head), 0,
    // or negative on failure; `mode` as above.
    virtual int Read(void* buffer, int length, int mode) = 0;
    // The client's IPv4 socket address; returns the length the channel left
    // in *length, 0 without channel.
    virtual int GetPeerName(void* address, int* length) = 0;
    // Null removes the listener. Always 0.
    virtual int SetListener(ITransportListener* listener) = 0;
    // A channel timer (count 0 fires once, n fires n + 1 times): the
    // channel's result; OWN_TIMER_REFUSED for OWN_TIMER_ID; -1 without channel.
    virtual int SetTimer(unsigned id, unsigned interval_ms, unsigned count) = 0;
    // The channel's result; -1 without channel.
    virtual int KillTimer(unsigned id) = 0;

protected:
    ~IWebTransport() = default;
};
