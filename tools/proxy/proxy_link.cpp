// `kez proxy`: one proxied connection. Bytes go on as they come, piece by
// piece, while a cursor follows the frames of each direction; the rules'
// plan for a frame changes, holds back, repeats or drops its pieces, and the
// capture records what each side was given, when it was given it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <random>

#include "elements.h"
#include "proxy.h"
#include "tool.h"

namespace kez::tool::proxy {
namespace {

using Clock = std::chrono::steady_clock;

// One step of what a side is owed: bytes, a pause, or the end.
struct Item {
    enum Kind { data, wait, close } kind = data;
    std::vector<uint8_t> bytes;
    size_t done = 0;
    Millis time{0};
    std::optional<Clock::time_point> until;
    Side side = Side::connector;  // close: the side closed first
    bool reset = false;

    static Item bytes_of(std::span<const uint8_t> b) {
        Item i;
        i.bytes.assign(b.begin(), b.end());
        return i;
    }
    static Item wait_for(Millis t) {
        Item i;
        i.kind = wait;
        i.time = t;
        return i;
    }
    static Item close_of(Side s, bool reset) {
        Item i;
        i.kind = close;
        i.side = s;
        i.reset = reset;
        return i;
    }
};

// One direction: what |from| sends, on its way to the other side.
struct Direction {
    Side from = Side::connector;
    FrameCursor cursor;
    Plan plan;
    std::vector<uint8_t> copy;  // the frame as sent, for a second sending
    std::deque<Item> queue;
    size_t queued = 0;
    bool gone = false;    // the sender closed or failed
    bool halted = false;  // a cut: nothing more is taken from the sender
    Clock::time_point paused_until{};
};

// Connects |fd|, a socket of target_socket(), to |to| within kConnectWait;
// closes it when that fails.
int connect_target(int fd, const Endpoint &to) {
    timeval bound{kConnectWait.count() / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    int r;
    if (to.tcp) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to.port);
        a.sin_addr.s_addr = htonl(to.address);
        r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, to.path.c_str(), sizeof a.sun_path - 1);
        r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (r != 0) {
        const int e = errno;
        ::close(fd);
        errno = e == EINPROGRESS ? ETIMEDOUT : e;
        return -1;
    }
    return fd;
}

// Milliseconds from |now| to |then|, rounded up.
int until(Clock::time_point then, Clock::time_point now) {
    return then <= now ? 0 : static_cast<int>(std::chrono::ceil<Millis>(then - now).count());
}

class Link {
public:
    Link(uint64_t id, int connector, int listener, const Settings &s,
         std::unique_ptr<kez::tls::channel> tls_connector = {},
         std::unique_ptr<kez::tls::channel> tls_listener = {})
        : id_(id), settings_(s), rng_(s.seed ^ (id * 0x9E3779B97F4A7C15ull)) {
        fd_[0] = connector;
        fd_[1] = listener;
        tls_[0] = std::move(tls_connector);
        tls_[1] = std::move(tls_listener);
        dir_[0].from = Side::connector;
        dir_[1].from = Side::listener;
    }
    ~Link() {
        for (int fd : fd_)
            if (fd >= 0) ::close(fd);
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;
    void run();

private:
    static int at(Side s) { return s == Side::connector ? 0 : 1; }
    std::string name() const { return "connection " + std::to_string(id_); }
    std::string frame_name(const Direction &d) const {
        return name() + ": frame " + std::to_string(d.cursor.number()) + " from " +
               side_name(d.from);
    }
    double draw() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }
    void enqueue(Direction &d, Item item) {
        d.queued += item.bytes.size();
        d.queue.push_back(std::move(item));
    }
    void enqueue_bytes(Direction &d, std::span<const uint8_t> bytes);
    bool readable(const Direction &d, Clock::time_point now) const {
        return !d.gone && !d.halted && !ending_ && now >= d.paused_until && d.queued < kHeldBytes;
    }

    void take(Direction &d, std::span<const uint8_t> bytes);
    void begin_frame(Direction &d);
    void pass(Direction &d, std::span<const uint8_t> piece, size_t start);
    void end_frame(Direction &d);
    void check_head(const Direction &d);
    bool read_from(Direction &d);
    bool pump(Direction &d);
    int poll_once();
    void finish(Side by, bool reset, const std::string &why);

    uint64_t id_;
    const Settings &settings_;
    std::mt19937_64 rng_;
    int fd_[2] = {-1, -1};
    std::unique_ptr<kez::tls::channel> tls_[2];  // each side's TLS session, if any
    Direction dir_[2];
    bool ending_ = false;  // a side went: only what the other is owed is still written
    bool done_ = false;
    Clock::time_point ending_since_{};
};

// Bytes for the other side: written at once when nothing waits before them,
// queued (what the socket did not take) otherwise.
void Link::enqueue_bytes(Direction &d, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    if (d.queue.empty() && !ending_) {
        const int to = at(other(d.from));
        const ssize_t n = kez::tls::send_some(tls_[to].get(), fd_[to], bytes.data(), bytes.size());
        if (n > 0) {
            const auto written = static_cast<size_t>(n);
            if (settings_.recorder) settings_.recorder->bytes(id_, d.from, bytes.first(written));
            bytes = bytes.subspan(written);
            if (bytes.empty()) return;
        }
    }
    enqueue(d, Item::bytes_of(bytes));  // a failed write is met again, and judged, by pump()
}

void Link::begin_frame(Direction &d) {
    d.plan = plan_for(settings_.rules, d.from, d.cursor.number() + 1, [this] { return draw(); });
    if (!d.plan.any()) return;
    // With a line for every frame, a dropped one is said there, once.
    if (settings_.frames && d.plan.drop) return;
    say(name() + ": frame " + std::to_string(d.cursor.number() + 1) + " from " + side_name(d.from) +
        ": " + describe(d.plan));
    if (d.plan.delay) enqueue(d, Item::wait_for(*d.plan.delay));
}

void Link::check_head(const Direction &d) {
    const FrameCursor &c = d.cursor;
    if (!c.length_refused()) return;
    if (c.too_long())
        say(frame_name(d) + ": length field " + std::to_string(c.length()) + " is above " +
            std::to_string(frame::kMaxPayload) +
            ": a receiver refuses it and cuts the connection; what follows goes on unframed");
    else
        say(frame_name(d) + ": length field " + std::to_string(c.length()) +
            " is below 5: a receiver refuses the frame");
}

// A piece of the current frame, from its byte |start|, as the plan has it.
void Link::pass(Direction &d, std::span<const uint8_t> piece, size_t start) {
    const Plan &p = d.plan;
    if (!p.any()) {
        enqueue_bytes(d, piece);
        return;
    }
    if (p.drop) return;
    std::vector<uint8_t> out(piece.begin(), piece.end());
    if (p.length)
        for (size_t i = start; i < 4 && i < start + out.size(); ++i)
            out[i - start] = static_cast<uint8_t>(*p.length >> (8 * (3 - i)));
    if (p.flip && d.cursor.ended()) out.back() ^= 0xFF;
    if (p.twice) d.copy.insert(d.copy.end(), out.begin(), out.end());
    const bool cutting = p.cut && (start + out.size() >= *p.cut || d.cursor.ended());
    const size_t keep =
        cutting ? std::min(out.size(), *p.cut - std::min(*p.cut, start)) : out.size();
    std::span<const uint8_t> kept(out.data(), keep);
    if (p.stall && start < p.stall->first && p.stall->first <= start + keep) {
        const size_t before = p.stall->first - start;
        enqueue_bytes(d, kept.first(before));
        enqueue(d, Item::wait_for(p.stall->second));
        kept = kept.subspan(before);
    }
    enqueue_bytes(d, kept);
    if (cutting) {
        d.halted = true;
        enqueue(d, Item::close_of(other(d.from), p.reset));
    }
}

void Link::end_frame(Direction &d) {
    const FrameCursor &c = d.cursor;
    if (!c.length_refused() && c.checksum() != c.computed()) {
        char text[96];
        std::snprintf(text, sizeof text,
                      ": wrong checksum 0x%02x, the payload's is 0x%02x: a receiver refuses it",
                      c.checksum(), c.computed());
        say(frame_name(d) + text);
    }
    const Plan &p = d.plan;
    if (settings_.frames)
        say(frame_name(d) + ": " + std::to_string(c.length()) + " bytes" +
            (p.drop ? ", not forwarded: " + describe(p) : std::string()));
    if (p.twice && !p.drop && !d.halted) enqueue_bytes(d, d.copy);
    d.copy.clear();
    if (p.pause) dir_[at(p.pause->first)].paused_until = Clock::now() + p.pause->second;
    if (p.close && !d.halted) {
        d.halted = true;
        enqueue(d, Item::close_of(*p.close, p.reset));
    }
    d.plan = Plan{};
}

void Link::take(Direction &d, std::span<const uint8_t> bytes) {
    while (!bytes.empty() && !d.halted) {
        const FrameCursor &c = d.cursor;
        const bool fresh = !c.unframed() && (c.number() == 0 || c.ended());
        if (fresh) begin_frame(d);
        const size_t start = fresh ? 0 : c.at();  // where the bytes fall in their frame
        const bool had_head = !fresh && c.head_known();
        const size_t n = d.cursor.feed(bytes);
        if (!had_head && c.head_known()) check_head(d);
        pass(d, bytes.first(n), start);
        bytes = bytes.subspan(n);
        if (c.ended()) end_frame(d);
    }
}

// False when the sender has gone.
bool Link::read_from(Direction &d) {
    uint8_t chunk[kReadChunk];
    const ssize_t n =
        kez::tls::receive_some(tls_[at(d.from)].get(), fd_[at(d.from)], chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n > 0) {
        take(d, std::span(chunk, static_cast<size_t>(n)));
        return true;
    }
    const FrameCursor &c = d.cursor;
    if (c.at() > 0 && !c.ended())
        say(std::string(name()) + ": the " + side_name(d.from) + " went away inside frame " +
            std::to_string(c.number()) + ", after " + std::to_string(c.at()) + " of its bytes");
    d.gone = true;
    return false;
}

// Writes what the other side is owed, as far as it takes it; false when the
// link ends here (a close, or a side that went).
bool Link::pump(Direction &d) {
    const Side to = other(d.from);
    while (!d.queue.empty()) {
        Item &item = d.queue.front();
        if (item.kind == Item::close) {
            finish(other(item.side), item.reset, "by a fault");
            return false;
        }
        if (item.kind == Item::wait) {
            if (!item.until) item.until = Clock::now() + item.time;
            if (Clock::now() < *item.until) return true;
            d.queue.pop_front();
            continue;
        }
        const ssize_t n =
            kez::tls::send_some(tls_[at(to)].get(), fd_[at(to)], item.bytes.data() + item.done,
                                item.bytes.size() - item.done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) {
            finish(to, false, std::string("the ") + side_name(to) + " went away");
            return false;
        }
        const auto written = static_cast<size_t>(n);
        if (settings_.recorder)
            settings_.recorder->bytes(id_, d.from,
                                      std::span(item.bytes).subspan(item.done, written));
        item.done += written;
        if (item.done < item.bytes.size()) return true;
        d.queued -= item.bytes.size();
        d.queue.pop_front();
    }
    return true;
}

// Closes both sides: |by| is the side that ends the connection (the other
// one is closed first when a fault closes it).
void Link::finish(Side by, bool reset, const std::string &why) {
    if (done_) return;
    done_ = true;
    const Side first = other(by);
    for (Side s : {first, by}) {
        int &fd = fd_[at(s)];
        if (reset) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else if (tls_[at(s)]) {
            tls_[at(s)]->close();
        }
        ::close(fd);
        fd = -1;
    }
    if (settings_.recorder) settings_.recorder->closed(id_, by, reset);
    const uint64_t up = dir_[0].cursor.number(), down = dir_[1].cursor.number();
    say(name() + " closed " + why + ": " + std::to_string(up) + (up == 1 ? " frame" : " frames") +
        " from the connector, " + std::to_string(down) + " from the listener");
}

// One wait and what it found; -1 when the link has ended.
int Link::poll_once() {
    const auto now = Clock::now();
    pollfd p[3] = {};
    int timeout = 100;
    for (int i = 0; i < 2; ++i) {
        Direction &d = dir_[i];
        if (readable(d, now)) p[i].events |= POLLIN;
        if (d.paused_until > now) timeout = std::min(timeout, until(d.paused_until, now));
        const Direction &toward = dir_[1 - i];  // what side i is owed
        if (!d.gone && !toward.queue.empty()) {
            const Item &front = toward.queue.front();
            if (front.kind == Item::data) p[i].events |= POLLOUT;
            if (front.kind == Item::wait)
                timeout = std::min(timeout, front.until ? until(*front.until, now) : 0);
        }
        // A side waited on for nothing would wake every wait with its hang-up.
        p[i].fd = p[i].events ? fd_[i] : -1;
        // Bytes a TLS session decrypted already wait in it, not on the socket.
        if ((p[i].events & POLLIN) != 0 && tls_[i] && tls_[i]->pending()) timeout = 0;
    }
    p[2].fd = settings_.stop_fd;
    p[2].events = POLLIN;
    if (::poll(p, 3, timeout) < 0 && errno != EINTR) return -1;
    if (p[2].revents) {
        finish(Side::connector, false, "as the proxy stops");
        return -1;
    }
    for (int i = 0; i < 2 && !done_; ++i)
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) || (tls_[i] && tls_[i]->pending()))
            if (readable(dir_[i], now) && !read_from(dir_[i])) ending_ = true;
    return done_ ? -1 : 0;
}

void Link::run() {
    if (settings_.recorder) settings_.recorder->opened(id_);
    while (!done_) {
        if (poll_once() < 0) break;
        for (Direction &d : dir_)
            if (!done_) pump(d);
        if (done_ || !ending_) continue;
        // A side went: the other is given what it is owed, then both close.
        if (ending_since_ == Clock::time_point{}) ending_since_ = Clock::now();
        const Direction &owed = dir_[0].gone ? dir_[0] : dir_[1];
        const bool stuck = Clock::now() - ending_since_ > kFlushWait;
        if (owed.queue.empty() || stuck)
            finish(owed.from, false, std::string("as the ") + side_name(owed.from) + " went away");
    }
}

}  // namespace

// A TLS session of |ctx| on |fd|, its handshake done within the context's
// handshake time; null, with a line that says why, when it fails.
std::unique_ptr<kez::tls::channel> secure(uint64_t id, const kez::tls::context &ctx, int fd,
                                          const char *side) {
    const std::string name = "connection " + std::to_string(id);
    auto ch = kez::tls::channel::start(ctx, fd, name + "'s " + side);
    if (ch.error) {
        say(name + ": no TLS session for the " + side + ": " + ch.error.message() + "; closed");
        return nullptr;
    }
    if (ch->handshake().error) {
        say(name + ": TLS with the " + side + " refused: " + ch->why() + "; closed");
        return nullptr;
    }
    return std::make_unique<kez::tls::channel>(std::move(ch.value));
}

int target_socket(const Endpoint &to) {
    return ::socket(to.tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void run_link(uint64_t id, int connector, int to_listener, const Settings &settings) {
    std::unique_ptr<kez::tls::channel> tls_connector, tls_listener;
    if (settings.tls_listen &&
        !(tls_connector = secure(id, *settings.tls_listen, connector, "connector"))) {
        ::close(connector);
        ::close(to_listener);
        return;
    }
    const int listener = connect_target(to_listener, settings.target);
    if (listener < 0) {
        say("connection " + std::to_string(id) + ": cannot reach the listener at " +
            settings.target.where() + ": " + std::strerror(errno) + "; closed");
        ::close(connector);
        return;
    }
    if (settings.tls_to && !(tls_listener = secure(id, *settings.tls_to, listener, "listener"))) {
        ::close(listener);
        ::close(connector);
        return;
    }
    say("connection " + std::to_string(id) + " accepted, forwarded to " + settings.target.where() +
        (tls_connector ? " (TLS from the connector)" : "") +
        (tls_listener ? " (TLS to the listener)" : ""));
    Link link(id, connector, listener, settings, std::move(tls_connector), std::move(tls_listener));
    link.run();
}

}  // namespace kez::tool::proxy
