/*
 * Builds FastCGI records as byte strings, sends them on a stream socket and parses the records
 * that come back. Outgoing bytes are framed by record() and written by send_all(); incoming ones
 * go through take_reply(), which draws on a descriptor or on a buffer already in memory. The only
 * state kept between calls is the descriptor, which the caller owns and closes. The caller also
 * keeps the order: begin record, parameters, body, then the reply, as fastcgi_request() does.
 * Failures show as false, -1 or a reply whose ended is false.
 */
#include "fastcgi/fastcgi_client.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// record() stamps this id on what it builds and take_reply() does not compare ids, so a connection
// can carry only one request at a time.
constexpr std::uint16_t request_id = 1;
constexpr std::size_t max_record_content = 65535;

enum RecordType : unsigned char {
    begin_request = 1,
    abort_request = 2,
    end_request   = 3,
    params_record = 4,
    stdin_record  = 5,
    stdout_record = 6,
    stderr_record = 7,
};

bool send_all(int fd, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has gone away into a plain error; otherwise SIGPIPE would
        // end the test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The content must fit the two length bytes, high byte first: 300 bytes give 1 and 44. Anything
// over 65535 would lose its upper bits, so longer data has to come through stream_records().
std::string record(RecordType type, std::string_view content)
{
    std::string out;
    out += '\1';
    out += static_cast<char>(type);
    out += static_cast<char>(request_id >> 8);
    out += static_cast<char>(request_id & 0xFF);
    out += static_cast<char>(content.size() >> 8);
    out += static_cast<char>(content.size() & 0xFF);
    out += '\0';  // no padding
    out += '\0';
    out.append(content);
    return out;
}

// Records of at most 64 KiB each, then (when ended) the empty one.
std::string stream_records(RecordType type, std::string_view bytes, bool ended)
{
    std::string out;
    // 70000 bytes become records of 65535 and 4465. Empty input makes no record here, which
    // matters because an empty record means the end of the stream.
    for (std::size_t at = 0; at < bytes.size(); at += max_record_content)
        out += record(type, bytes.substr(at, max_record_content));
    if (ended)
        out += record(type, {});
    return out;
}

// Lengths up to 127 take one byte; longer ones take four, with the top bit set as the mark. So 300
// becomes 0x80 0x00 0x01 0x2C. The length must stay below 2^31, as that bit is taken.
void append_length(std::string &out, std::size_t length)
{
    if (length < 128) {
        out += static_cast<char>(length);
        return;
    }
    out += static_cast<char>(0x80 | ((length >> 24) & 0x7F));
    out += static_cast<char>((length >> 16) & 0xFF);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
}

bool read_exactly(int fd, char *bytes, std::size_t n)
{
    std::size_t have = 0;
    while (have < n) {
        pollfd ready{fd, POLLIN, 0};
        // The 30 s start anew with each wait, so they limit silence and not the whole reply.
        if (::poll(&ready, 1, 30000) <= 0)
            return false;
        ssize_t got = ::read(fd, bytes + have, n - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

// Reads records with `take` (which fills exactly n bytes, or fails) until
// FCGI_END_REQUEST or the end.
template <typename Take>
FastcgiReply take_reply(Take take)
{
    FastcgiReply reply{"", "", 0, false};
    for (;;) {
        unsigned char header[8];
        if (!take(reinterpret_cast<char *>(header), sizeof header))
            return reply;
        std::size_t length = (std::size_t{header[4]} << 8) | header[5];
        // The padding is read together with the content and then cut off; left unread, it would be
        // taken for the next header.
        std::string content(length + header[6], '\0');
        if (!take(content.data(), content.size()))
            return reply;
        content.resize(length);
        if (header[1] == stdout_record) {
            reply.output += content;
        } else if (header[1] == stderr_record) {
            reply.errors += content;
        } else if (header[1] == end_request && length >= 4) {
            // Through unsigned char first: where char is signed, a byte from 0x80 up would
            // otherwise spread ones over the higher bytes of the status.
            auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(content[i])); };
            reply.app_status = static_cast<std::int32_t>(byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
            reply.ended = true;
            return reply;
        }
    }
}

}  // namespace

int connect_fastcgi(const std::string &socket_path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the terminating zero needs the last place.
    if (fd < 0 || socket_path.size() >= sizeof address.sun_path) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string begin_request_record(bool keep_connection)
{
    const char body[8] = {0, 1, static_cast<char>(keep_connection ? 1 : 0), 0, 0, 0, 0, 0};  // the responder role
    return record(begin_request, {body, sizeof body});
}

std::string params_records(const CgiEnvironment &params)
{
    return params_records(ParamList(params.begin(), params.end()));
}

std::string params_records(const ParamList &params)
{
    // The pairs are joined before they are cut into records, so one pair may lie across two
    // records. Both lengths precede both texts: A=xyz is 1, 3, then Axyz.
    std::string pairs;
    for (const auto &[name, value] : params) {
        append_length(pairs, name.size());
        append_length(pairs, value.size());
        pairs += name;
        pairs += value;
    }
    return stream_records(params_record, pairs, true);
}

std::string body_records(std::string_view bytes, bool ended)
{
    return stream_records(stdin_record, bytes, ended);
}

bool send_records(int fd, const std::string &records)
{
    return send_all(fd, records);
}

bool send_begin_request(int fd, bool keep_connection)
{
    return send_all(fd, begin_request_record(keep_connection));
}

bool send_params(int fd, const CgiEnvironment &params)
{
    return send_all(fd, params_records(params));
}

bool send_body(int fd, std::string_view bytes, bool ended)
{
    return send_all(fd, body_records(bytes, ended));
}

bool send_abort_request(int fd)
{
    return send_all(fd, record(abort_request, {}));
}

FastcgiReply read_reply(int fd)
{
    return take_reply([fd](char *bytes, std::size_t n) { return read_exactly(fd, bytes, n); });
}

FastcgiReply reply_of(std::string_view records)
{
    // The view is captured by reference and shortened after each take, so the next one starts
    // where this one stopped.
    return take_reply([&records](char *bytes, std::size_t n) {
        if (records.size() < n)
            return false;
        std::memcpy(bytes, records.data(), n);
        records.remove_prefix(n);
        return true;
    });
}

FastcgiReply fastcgi_request(const std::string &socket_path, const CgiEnvironment &params,
                             const std::string &body)
{
    int fd = connect_fastcgi(socket_path);
    if (fd < 0)
        return {"", "cannot connect", 0, false};
    // This reply stands when a send fails; the sends stop at the first failure and nothing is
    // read.
    FastcgiReply reply{"", "request not sent", 0, false};
    if (send_begin_request(fd, false) && send_params(fd, params) && send_body(fd, body, true))
        reply = read_reply(fd);
    ::close(fd);
    return reply;
}
