/*
 * Runs one HTTP connection as a state machine: it reads a head, perhaps a form body, hands the
 * request to the provider, and on End either starts over, passes the channel to another sink or
 * closes. Channel events enter through the OnChannel methods, which feed ProcessInput while a
 * request is being read and wake blocked Read and Write calls while it is handled. The channel,
 * state and request are guarded by one lock, which the waits use too. DestroyInternal is the
 * common way out: it clears the channel, which is how waiting calls learn that the connection
 * went. It also drops the object's own reference, so its callers need one for themselves.
 */
#include "WS_Transport.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "TDebug.h"
#include "TPlatform.h"
#include "WS_Provider.h"

namespace {

// Sent with its NUL.
const char kPolicyAnswer[] = "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from domain=\"*\" "
                             "to-ports=\"*\" /> </cross-domain-policy>";
constexpr unsigned kPolicyAnswerSize = sizeof kPolicyAnswer;
constexpr unsigned kPolicyRequestSize = 22;  // "<policy-file-request/>"
constexpr unsigned kBodyExtraMs = 10000;

// At debug level 0 heads are shown on standard output, escaped; secrets
// (cookies, credentials) are left out.
bool ShowHeads()
{
    return T_DEBUG_LEVEL.load(std::memory_order_relaxed) <= T_DEBUG_VERBOSE;
}

void Show(const char* text, size_t length)
{
    char safe[512];
    size_t n = TDebugEscape(text, long(length), safe, sizeof safe);
    std::fwrite(safe, 1, n, stdout);
    std::fputc('\n', stdout);
}

void ShowHeader(const THttpSpan& name, const THttpSpan& line)
{
    if (name.EqualsNoCase("Cookie") || name.EqualsNoCase("Authorization") ||
        name.EqualsNoCase("Proxy-Authorization")) {
        Show(name.text, name.length);
        return;
    }
    Show(line.text, line.length);
}

} // namespace

WS_Transport::WS_Transport(WS_Provider* provider, NS_Channel_SAP* c)
    : T_WeakRef<WS_Provider>(provider), state(STATE_READING_HEAD), lastEvent(EVENT_NONE), channel(c),
      takeOverSink(nullptr), listener(nullptr)
{
    // The connection starts with the provider's allowance of further requests; End takes one off
    // for each request it keeps the connection open after.
    request.SetRemainingKeepAlive(provider->GetKeepAlive());
    ArmTimer(uint32_t(provider->GetTimeout()) * 1000u, 0);
}

WS_Transport::~WS_Transport()
{
    T_LOGV("~WS_Transport");
    // A sink still registered here was never passed on by End, so its reference is given back.
    request.Close();
    if (takeOverSink)
        takeOverSink->ReleaseRef();
}

int WS_Transport::GetState()
{
    TAutoLock guard(lock);
    return state;
}

void WS_Transport::SetRemainingKeepAlive(int n)
{
    TAutoLock guard(lock);
    request.SetRemainingKeepAlive(n);
}

int WS_Transport::GetRemainingKeepAlive()
{
    TAutoLock guard(lock);
    return request.GetRemainingKeepAlive();
}

bool WS_Transport::CanKeepAlive()
{
    TAutoLock guard(lock);
    // A body the handler left unread must already be in the ring in full, or the start of the next
    // request cannot be reached. With 300 bytes left and 120 in the ring the answer is false; a
    // negative count, an unknown end, is false too.
    const int64_t left = request.bodyLeft;
    return channel && state != STATE_DESTROYED && request.keepAlive > 0 &&
           (left == 0 || (left > 0 && int64_t(request.ring.GetReadableSize()) >= left));
}

void WS_Transport::ArmTimer(uint32_t ms, uint32_t count)
{
    if (!channel)
        return;
    // SetTimer does not replace a running timer of the same id, so an existing one is killed and
    // set again, which restarts its period.
    if (channel->SetTimer(OWN_TIMER_ID, ms, count) == NS_RESULT_EXISTS) {
        channel->KillTimer(OWN_TIMER_ID);
        channel->SetTimer(OWN_TIMER_ID, ms, count);
    }
}

// ---------------------------------------------------------------------------
// Channel events

void WS_Transport::OnChannelReadable()
{
    // Declared before the guard so that it is destroyed after it: DestroyInternal may drop the
    // object's own reference, and the lock must be released before the last reference can go.
    T_Ref<WS_Transport> hold(this);
    TAutoLock guard(lock);
    switch (state) {
    case STATE_READING_HEAD:
    case STATE_READING_BODY:
        ProcessInput(true);
        break;
    case STATE_HANDLING:
        // The handler reads; a pipelined request waits until this one ended.
        lastEvent = EVENT_READABLE;
        // Both waits are signalled: a blocked Write then tries its send again, and lastEvent tells
        // it that this was not a writable event.
        readWait.Signal(1);
        writeWait.Signal(1);
        if (listener)
            listener->OnTransportReadable();
        break;
    default:
        break;
    }
}

void WS_Transport::OnChannelWritable()
{
    T_Ref<WS_Transport> hold(this);
    TAutoLock guard(lock);
    // For a policy request parsePos is non-zero once the request was read, and bodySize counts the
    // answer bytes sent. Together they pick out an answer that is still incomplete.
    if (state == STATE_READING_HEAD && request.method == WS_RequestBuffer::METHOD_NONE && request.parsePos != 0 &&
        request.bodySize < kPolicyAnswerSize) {
        AnswerPolicy();
        return;
    }
    if (state != STATE_HANDLING)
        return;
    lastEvent = EVENT_WRITABLE;
    writeWait.Signal(1);
    if (listener)
        listener->OnTransportWritable();
}

void WS_Transport::OnChannelTimer(uint32_t id, uint32_t count)
{
    T_Ref<WS_Transport> hold(this);
    TAutoLock guard(lock);
    if (id == OWN_TIMER_ID) {
        // A kept-alive connection whose next head has begun gets one more
        // period.
        if (count != 0 && !request.ring.IsEmpty())
            return;
        DestroyInternal();
        return;
    }
    if (listener)
        listener->OnTransportTimer(id, count);
}

void WS_Transport::OnChannelClosed(int)
{
    T_Ref<WS_Transport> hold(this);
    TAutoLock guard(lock);
    DestroyInternal();
}

void WS_Transport::OnChannelSinkChanged(NS_Channel_SAP*, int action)
{
    if (action != NS_SINK_CHANGED_HANDED_ON)
        return;
    T_Ref<WS_Transport> hold(this);
    TAutoLock guard(lock);
    // Cleared first so that DestroyInternal does not destroy a channel that is now in use
    // elsewhere.
    channel = nullptr;  // it belongs to the new sink
    DestroyInternal();
}

// ---------------------------------------------------------------------------
// Request reading

void WS_Transport::ProcessInput(bool read_first)
{
    // A result of 0 means the form body is still incomplete: the state and the body timer stay,
    // and the next readable event continues here.
    if (state == STATE_READING_BODY) {
        const int r = FillPostBuffer();
        if (r > 0) {
            channel->KillTimer(OWN_TIMER_ID);
            QueueRequest();
        } else if (r < 0) {
            DestroyInternal();
        }
        return;
    }
    if (state != STATE_READING_HEAD || !channel)
        return;
    WS_Buffer<WS_RequestBuffer::RING_SIZE>& ring = request.ring;
    if (read_first) {
        // A full ring gives no room, so nothing is read and the bytes already there are parsed
        // again; ParseHead then decides whether the head is too long.
        const unsigned room = ring.GetWritableSize();
        const int n = room ? channel->ReadData(ring.GetWritePtr(), int(room)) : 0;
        if (n < 0) {
            DestroyInternal();
            return;
        }
        if (n == 0 && room)
            return;  // nothing there after all
        ring.AdvanceWrite(unsigned(n));
    }
    if (ring.IsEmpty())
        return;
    // On 0 the head waits for more bytes; on -1 the transport has already been destroyed, so
    // nothing may be touched.
    if (ParseHead() <= 0)
        return;
    if (request.method == WS_RequestBuffer::METHOD_NONE) {
        AnswerPolicy();
        return;
    }
    // The head's time limit ends here. A form body gets a timer of its own below, and a request
    // handed to the provider runs without one, limited by the waits in Read and Write.
    channel->KillTimer(OWN_TIMER_ID);
    const int r = StartBody();
    if (r < 0) {
        DestroyInternal();
        return;
    }
    if (r == 0) {
        state = STATE_READING_BODY;
        WS_Provider* p = GetRef();
        // With a provider timeout of 30 this gives 30 * 1000 + 10000 = 40000 ms for the whole
        // body.
        ArmTimer(uint32_t(p->GetTimeout()) * 1000u + kBodyExtraMs, 0);
        return;
    }
    QueueRequest();
}

int WS_Transport::VerifyHttpHeader()
{
    static const struct {
        const char* text;
        int method;
    } kStarts[] = {
        {"GET ", WS_RequestBuffer::METHOD_GET},
        {"POST ", WS_RequestBuffer::METHOD_POST},
        {"HEAD ", WS_RequestBuffer::METHOD_HEAD},
        {"<poli", WS_RequestBuffer::METHOD_NONE},
    };
    const unsigned have = request.ring.GetReadableSize();
    const char* data = request.ring.GetReadPtr();
    for (const auto& s : kStarts) {
        const size_t n = std::strlen(s.text);
        // Only the bytes that have arrived are compared, so "PO" already passes as POST while "PU"
        // is refused at once. The ring must not be empty, or the first entry would match.
        if (std::memcmp(data, s.text, have < n ? have : n) == 0) {
            request.method = s.method;
            // The longest start has five characters, so from five bytes on each entry was compared
            // in full and the result is final. With fewer, the check runs again when more bytes
            // come.
            if (have > 4)
                request.verified = true;
            return 0;
        }
    }
    return -1;
}

int WS_Transport::ParseHead()
{
    WS_Buffer<WS_RequestBuffer::RING_SIZE>& ring = request.ring;
    if (!request.verified && VerifyHttpHeader() != 0) {
        T_LOGE("Unrecognized request....");
        channel->PutinBlackList();
        DestroyInternal();
        return -1;
    }
    if (request.method == WS_RequestBuffer::METHOD_NONE) {
        // The policy request, answered once.
        if (request.parsePos != 0 || request.bodySize != 0) {
            DestroyInternal();
            return -1;
        }
        const unsigned have = ring.GetReadableSize();
        if (have < kPolicyRequestSize)
            return 0;
        // The request bytes stay in the ring; this count alone marks the request as read, for the
        // check above and for OnChannelWritable.
        request.parsePos += have;
        request.verified = false;
        return 1;
    }
    // The reader scans from the start of the ring's storage and not from the read position, so a
    // head must begin at offset 0. End compacts the ring for this reason.
    char* data = ring.GetData();
    for (;;) {
        THttpSpan line;
        const int r = request.reader.Next(data, ring.GetWritePos(), &line);
        if (r == THttpHeadReader::HEAD_LINE) {
            const bool ok = request.reader.LineCount() == 1 ? ParseUrl(line) : ParseHeader(line);
            if (!ok) {
                DestroyInternal();
                return -1;
            }
            continue;
        }
        if (r == THttpHeadReader::HEAD_END) {
            // Only now is the head consumed; bytes after it stay in the ring as the body or the
            // next request.
            ring.AdvanceRead(unsigned(request.reader.HeadLength()));
            return 1;
        }
        // A partial line in a full ring can never be completed, so it falls through to the failure
        // below.
        if (r == THttpHeadReader::HEAD_PARTIAL && !ring.IsFull())
            return 0;
        if (r == THttpHeadReader::HEAD_BAD)
            T_LOGE("WS_Transport::Parse, malformed head line.");
        else
            T_LOGE("WS_Transport::Parse, head too long.");
        DestroyInternal();
        return -1;
    }
}

bool WS_Transport::ParseUrl(const THttpSpan& line)
{
    static const char* const kMethods[] = {"", "GET", "POST", "HEAD"};
    THttpSpan method, target, version;
    // The method was chosen from the first bytes alone; the split line must now confirm it. The
    // version has to be "HTTP/1." and one digit, eight characters in all.
    if (!THttpSplitRequestLine(line, &method, &target, &version) || !method.Equals(kMethods[request.method]) ||
        version.length != 8 || std::memcmp(version.text, "HTTP/1.", 7) != 0 || version.text[7] < '0' ||
        version.text[7] > '9') {
        T_LOGE("Illegal url request.");
        return false;
    }
    char* base = request.ring.GetData();
    char* url = base + (target.text - base);
    char* ver = base + (version.text - base);
    // The byte just past each part is overwritten with a NUL, so url and version point straight
    // into the ring and need no copy. They hold only while the head's bytes stay in place.
    url[target.length] = '\0';
    ver[version.length] = '\0';
    request.url = url;
    request.version = ver;
    if (ShowHeads()) {
        // The line is shown only up to the query: "GET /a?b=1 HTTP/1.1" appears as "GET /a".
        const char* q = static_cast<const char*>(std::memchr(line.text, '?', line.length));
        Show(line.text, q ? size_t(q - line.text) : line.length);
    }
    return true;
}

bool WS_Transport::ParseHeader(const THttpSpan& line)
{
    THttpSpan name, value;
    if (!THttpSplitHeader(line, &name, &value)) {
        T_LOGE("WS_Transport::ParseHeader, malformed header line.");
        return false;
    }
    // Shown before the NULs are written, as they would otherwise land inside the printed line.
    if (ShowHeads())
        ShowHeader(name, line);
    char* base = request.ring.GetData();
    char* n = base + (name.text - base);
    char* v = base + (value.text - base);
    n[name.length] = '\0';
    v[value.length] = '\0';
    if (!request.headers.Add(n, v)) {
        T_LOGE("WS_Transport::ParseHeader, too many header lines.");
        return false;
    }
    return true;
}

int WS_Transport::StartBody()
{
    const WS_Header& h = request.headers;
    int64_t length = 0;
    bool have_length = false;
    // Each header is visited because a repeated Content-Length matters: "5" twice is accepted, "5"
    // and "6" are refused.
    for (size_t i = 0; i < h.GetCount(); ++i) {
        const WS_Header::Item& item = h.GetAt(i);
        if (strcasecmp(item.name, "Content-Length") != 0)
            continue;
        int64_t v = 0;
        // A length that cannot be read, or two that differ, leave the end
        // of the body unknown.
        if (!THttpParseLength(THttpSpan{item.value, std::strlen(item.value)}, &v) ||
            (have_length && v != length)) {
            T_LOGE("WS_Transport::StartBody, bad Content-Length.");
            return -1;
        }
        length = v;
        have_length = true;
    }
    // Checked before the length is used, so a request with both headers is treated as having no
    // known end. It is then not kept alive, because the next request could not be located.
    if (h.Find("Transfer-Encoding")) {
        // The handler may read it; what follows cannot be found.
        request.bodyLeft = WS_RequestBuffer::BODY_UNFRAMED;
        return 1;
    }
    const char* type = h.Find("Content-Type");
    // Only form posts are collected before the handler runs. Without a Content-Length the length
    // is 0, so the request counts as having no body.
    if (!type || strcasecmp(type, "application/x-www-form-urlencoded") != 0 || length == 0) {
        // Left in the ring and the socket for the handler's Read.
        request.bodyLeft = length;
        return 1;
    }
    if (length > MAX_FORM_BODY) {
        T_LOGE("Post size is too long.");
        return -1;
    }
    // One zeroed byte more than the body keeps the form text terminated.
    request.postData = static_cast<char*>(std::calloc(size_t(length) + 1, 1));
    if (!request.postData)
        return -1;
    request.bodySize = unsigned(length);
    // From here parsePos counts the form bytes received and bodySize the bytes expected.
    request.parsePos = 0;
    request.bodyLeft = length;
    return FillPostBuffer();
}

int WS_Transport::FillPostBuffer()
{
    WS_Buffer<WS_RequestBuffer::RING_SIZE>& ring = request.ring;
    // Takes bytes from the ring first and then reads straight into the form buffer, never beyond
    // the body. With 500 expected and 200 in the ring, up to 300 are read; if 250 come, parsePos
    // is 450 and 0 is returned until the last 50 arrive.
    unsigned need = request.bodySize - request.parsePos;
    if (need && !ring.IsEmpty()) {
        unsigned take = ring.GetReadableSize();
        if (take > need)
            take = need;
        std::memcpy(request.postData + request.parsePos, ring.GetReadPtr(), take);
        ring.AdvanceRead(take);
        request.parsePos += take;
        need -= take;
    }
    if (need && ring.IsEmpty()) {
        if (!channel)
            return -1;
        const int n = channel->ReadData(request.postData + request.parsePos, int(need));
        if (n < 0)
            return -1;
        request.parsePos += unsigned(n);
        need -= unsigned(n);
    }
    if (need)
        return 0;
    request.bodyLeft = 0;
    return 1;
}

void WS_Transport::QueueRequest()
{
    // The state changes before the provider is told, so that later channel events go to the
    // handler's waits and listener and not to the parser. A non-zero result means the request was
    // not accepted, and the connection closes.
    state = STATE_HANDLING;
    lastEvent = EVENT_NONE;
    WS_Provider* p = GetRef();
    if (!p || p->OnWebRequestIndication(this) != 0)
        DestroyInternal();
}

void WS_Transport::AnswerPolicy()
{
    if (!channel)
        return;
    // Continues after the bytes already sent. A first send that takes nothing is allowed and waits
    // for the writable event. The connection's own timer still runs, so it ends a client that
    // stays connected after the answer.
    const unsigned sent = request.bodySize;
    const int n = channel->SendData(kPolicyAnswer + sent, int(kPolicyAnswerSize - sent));
    // Once started, a send that takes nothing ends the connection.
    if (n < 0 || (n == 0 && sent > 0)) {
        DestroyInternal();
        return;
    }
    request.bodySize += unsigned(n);
}

// ---------------------------------------------------------------------------
// Request end

bool WS_Transport::SkipUnreadBody()
{
    const int64_t left = request.bodyLeft;
    if (left == 0)
        return true;
    // With 300 bytes left, 300 or more in the ring are skipped and the rest is the next request;
    // with fewer nothing is consumed.
    if (left < 0 || int64_t(request.ring.GetReadableSize()) < left)
        return false;
    request.ring.AdvanceRead(unsigned(left));
    request.bodyLeft = 0;
    return true;
}

void WS_Transport::End()
{
    T_Ref<WS_Transport> hold(this);
    NS_Channel_Sink* closed = nullptr;   // a waiting sink that is to hear the channel went
    NS_Channel_Sink* release = nullptr;  // a sink reference to give back
    {
        TAutoLock guard(lock);
        listener = nullptr;
        T_LOGV("WS_Transport::End, keep_alive=%d", request.keepAlive);
        if (takeOverSink) {
            // The reference held by takeOverSink moves to this local and is given back after the
            // lock is released, whichever branch is taken.
            NS_Channel_Sink* sink = takeOverSink;
            takeOverSink = nullptr;
            request.Close();
            if (channel && state != STATE_DESTROYED && channel->ChangeSinkRequest(sink) == 0) {
                // The channel reports the change to both sinks on its thread.
                channel = nullptr;
                release = sink;
            } else {
                // No channel, or it refused the change: the sink never gets
                // it, and the connection closes.
                closed = sink;
                DestroyInternal();
            }
        } else if (state == STATE_DESTROYED) {
            request.Close();
        } else if (CanKeepAlive() && SkipUnreadBody()) {
            WS_Buffer<WS_RequestBuffer::RING_SIZE>& ring = request.ring;
            // An allowance of 1 still permits this reuse and becomes 0, so the End of the next
            // request closes the connection.
            request.keepAlive--;
            request.Close(true);
            // The next request starts at the front; empty lines before it
            // are skipped.
            while (!ring.IsEmpty() && (*ring.GetReadPtr() == '\r' || *ring.GetReadPtr() == '\n'))
                ring.AdvanceRead(1);
            ring.Compact();
            state = STATE_READING_HEAD;
            lastEvent = EVENT_NONE;
            ArmTimer(uint32_t(GetRef()->GetTimeout()) * 1000u, 1);
            // Bytes that came while the request was handled raised no event
            // that is still due: look at them now.
            ProcessInput(false);
            // The first pass looked only at bytes in the ring; this one reads the channel. It is
            // skipped when the first pass already queued a request or destroyed the transport.
            if (state == STATE_READING_HEAD || state == STATE_READING_BODY)
                ProcessInput(true);
        } else {
            request.Close();
            DestroyInternal();
        }
    }
    // The sink is called outside this scope's lock, so its code does not run with the transport's
    // lock taken here.
    if (closed) {
        closed->OnChannelClosed(NS_CLOSE_REASON_ENDED);
        closed->ReleaseRef();
    }
    if (release)
        release->ReleaseRef();
}

void WS_Transport::DestroyInternal()
{
    T_LOGV("WS_Transport::DestroyInternal,keep-alive=%d", request.keepAlive);
    if (state == STATE_DESTROYED)
        return;
    // Set before anything is called, so a nested call returns at once and the own reference is
    // released only once. The channel and listener are likewise cleared before they are called.
    state = STATE_DESTROYED;
    if (channel) {
        NS_Channel_SAP* c = channel;
        channel = nullptr;
        c->Destroy();
    }
    // Wakes a blocked Read and Write, which then find channel null and return what they have
    // transferred so far.
    readWait.Signal(1);
    writeWait.Signal(1);
    if (listener) {
        ITransportListener* l = listener;
        listener = nullptr;
        l->OnTransportClosed(1);
    }
    // Every caller holds a reference of its own.
    ReleaseRef();
}

// ---------------------------------------------------------------------------
// IWebTransport

bool WS_Transport::HasTakeOver()
{
    TAutoLock guard(lock);
    return takeOverSink != nullptr;
}

void WS_Transport::CancelTakeOver()
{
    NS_Channel_Sink* sink;
    {
        // With the allowance at 0 the connection closes at End even though the takeover was
        // dropped.
        TAutoLock guard(lock);
        sink = takeOverSink;
        takeOverSink = nullptr;
        request.keepAlive = 0;
    }
    if (sink) {
        sink->OnChannelClosed(NS_CLOSE_REASON_ENDED);
        sink->ReleaseRef();
    }
}

int WS_Transport::TakeOverChannel(NS_Channel_Sink* sink)
{
    NS_Channel_Sink* previous = nullptr;
    {
        T_Ref<WS_Transport> hold(this);
        TAutoLock guard(lock);
        if (!channel || state == STATE_DESTROYED)
            return NO_CHANNEL;
        if (!sink)
            return -1;
        // The sink is only registered here, with a reference; End hands it the channel, so the
        // handler can still write its answer. The connection will not serve another request.
        request.keepAlive = 0;
        sink->AddRef();
        previous = takeOverSink;
        takeOverSink = sink;
    }
    // A second registration replaces the first, which will never get the
    // channel.
    if (previous) {
        previous->OnChannelClosed(NS_CLOSE_REASON_ENDED);
        previous->ReleaseRef();
    }
    return 0;
}

int WS_Transport::CheckTransfer(const void* data, int length) const
{
    // A zero length gives 0 even with null data, and a negative one gives -1. Only a result of 1
    // lets the caller go on to transfer bytes.
    if (!channel || (length != 0 && (!data || length < 0)))
        return -1;
    return length == 0 ? 0 : 1;
}

bool WS_Transport::WaitLeft(TConditionVariable& wait, uint32_t since, uint32_t limit)
{
    // The unsigned difference survives the tick's wrap. With since 1000, limit 30000 and the tick
    // at 11000, it waits at most 20000 ms; a signal may end the wait sooner, so the time is
    // checked afresh.
    const uint32_t waited = CurrentTick() - since;
    if (waited < limit)
        wait.Wait(lock, limit - waited);
    return CurrentTick() - since >= limit;
}

int WS_Transport::Write(const void* data, int length)
{
    T_Ref<WS_Transport> hold(this);
    TAutoLock guard(lock);
    const int check = CheckTransfer(data, length);
    if (check <= 0)
        return check;
    const char* bytes = static_cast<const char*>(data);
    const uint32_t limit = uint32_t(GetRef()->GetTimeout()) * 1000u;
    uint32_t since = CurrentTick();
    int sent = 0;
    for (;;) {
        const int n = channel->SendData(bytes + sent, length - sent);
        if (n < 0) {
            T_LOGW("WS_Transport::write error.");
            DestroyInternal();
            return n;
        }
        sent += n;
        if (sent == length)
            return length;
        // Progress restarts the clock: the limit applies to a stretch without any bytes taken, not
        // to the whole write.
        if (n > 0)
            since = CurrentTick();
        // Waits for writability. Client data that arrives meanwhile (a
        // pipelined request) does not end the wait; a closed client shows
        // as a failing send.
        lastEvent = EVENT_NONE;
        const bool late = WaitLeft(writeWait, since, limit);
        // Another thread may have destroyed the transport during the wait, so channel must be
        // checked before the next send; the result is then less than length.
        if (!channel)
            return sent;
        // A writable event that arrives just at the limit still earns another send.
        if (lastEvent != EVENT_WRITABLE && late) {
            T_LOGW("WS_Transport::write wait error.");
            DestroyInternal();
            return -1;
        }
    }
}

int WS_Transport::Read(void* buffer, int length, int mode)
{
    T_Ref<WS_Transport> hold(this);
    TAutoLock guard(lock);
    const int check = CheckTransfer(buffer, length);
    if (check <= 0)
        return check;
    // Only the body: what follows it belongs to the next request.
    int want = length;
    // With 100 body bytes left, a request for 4096 is cut to 100. A negative bodyLeft means the
    // end is unknown and sets no bound.
    if (request.bodyLeft >= 0 && request.bodyLeft < want)
        want = int(request.bodyLeft);
    if (want == 0)
        return 0;
    char* out = static_cast<char*>(buffer);
    WS_Buffer<WS_RequestBuffer::RING_SIZE>& ring = request.ring;
    const uint32_t limit = uint32_t(GetRef()->GetTimeout()) * 1000u;
    uint32_t since = CurrentTick();
    int got = 0;
    for (;;) {
        int step;
        // Bytes that came in with the head are older than those in the channel, so the ring is
        // emptied first.
        if (!ring.IsEmpty()) {
            unsigned take = ring.GetReadableSize();
            if (take > unsigned(want - got))
                take = unsigned(want - got);
            std::memcpy(out + got, ring.GetReadPtr(), take);
            ring.AdvanceRead(take);
            step = int(take);
        } else {
            step = channel->ReadData(out + got, want - got);
            if (step < 0) {
                DestroyInternal();
                return step;
            }
        }
        got += step;
        // Counted down so that End knows what is still unread; an unknown length stays negative.
        if (request.bodyLeft > 0)
            request.bodyLeft -= step;
        if (got == want)
            return got;
        if (mode == READ_NOWAIT && got == 0)
            return 0;
        if (mode == READ_SOME && got > 0)
            return got;
        if (step > 0) {
            since = CurrentTick();
            continue;
        }
        const bool late = WaitLeft(readWait, since, limit);
        if (!channel)
            return got;
        // Unlike a close during the wait, which returns the bytes read so far, running out of time
        // destroys the connection and gives -1.
        if (late) {
            DestroyInternal();
            return -1;
        }
    }
}

int WS_Transport::GetPeerName(void* address, int* length)
{
    TAutoLock guard(lock);
    if (!channel || !address || !length)
        return 0;
    return channel->GetPeerName(address, length) == 0 ? *length : 0;
}

int WS_Transport::SetListener(ITransportListener* l)
{
    TAutoLock guard(lock);
    // No reference is taken, so a listener must stay alive until it is replaced or cleared; End
    // and DestroyInternal clear it as well.
    listener = l;
    return 0;
}

int WS_Transport::SetTimer(unsigned id, unsigned interval_ms, unsigned count)
{
    // OnChannelTimer treats this id as the connection's time limit, so a handler's timer under it
    // would close the connection instead of reaching the listener.
    if (id == OWN_TIMER_ID)
        return OWN_TIMER_REFUSED;
    TAutoLock guard(lock);
    if (!channel)
        return -1;
    return channel->SetTimer(id, interval_ms, count);
}

int WS_Transport::KillTimer(unsigned id)
{
    TAutoLock guard(lock);
    if (!channel)
        return -1;
    return channel->KillTimer(id);
}
