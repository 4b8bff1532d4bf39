// The document feed as a server that interleaves requests drives it: two
// requests for the same document, each through its own gateway and in its
// own exchange, fed in buffers of fuzzed sizes, one buffer of each in turn,
// every call's output flushed at its end.
//
// Input: two selector bytes (the gateways' encodings), four bytes that seed
// the buffer sizes, then parts separated by 0x1E: the query and the
// document, which takes the rest of the input.
//
// What must hold: each request's output is byte for byte what the gateway
// writes for the document given whole in one buffer.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "gateway/document_feed.h"
#include "gateway/document.h"
#include "gateway/exchange.h"
#include "request/output.h"
#include "request/request.h"

namespace {

// Sizes the buffers are drawn from: edges of a piece, of the feed's carry and
// of the reads of a web server; 0 stands for a random size up to 70000.
constexpr std::size_t buffer_sizes[] = {1, 2, 7, 510, 511, 512, 1022, 2045, 4096, 65536, 0};
// After this many buffers of a request the rest comes in larger ones, so that
// a long input still runs quickly.
constexpr std::size_t max_small_buffers = 2000;
constexpr std::size_t large_buffer = 4096;

struct Request {
    explicit Request(std::string name) : script_name(std::move(name)) {}
    std::string   script_name;
    Exchange      x{};
    OutputBuffer  buffer;
    std::string   output;
    std::size_t   at = 0;      // bytes of the document fed so far
    std::size_t   buffers = 0; // buffers fed so far
};

std::string script_for(std::size_t encoding)
{
    return "/cgi-bin/to" + std::string(encoding_labels[encoding].code_name) + ".exe";
}

void set_up(Request &request, std::string_view query)
{
    Exchange &x = request.x;
    for (const RequestEnvText &text : request_env_texts)
        x.request.*text.field = "";
    x.request.script_name = request.script_name;
    x.request.path_info = "/doc.html";
    x.request.query_string = query;
    output_to_memory(x.out, request.buffer.bytes, request.output);
    FUZZ_CHECK(set_up_gateway(x));
    start_document(x);
    output_flush(x.out);
}

// Feeds the next buffer, or finishes the document after its last one.
void feed_next(Request &request, std::string_view document, std::size_t size)
{
    Exchange &x = request.x;
    if (++request.buffers > max_small_buffers)
        size = std::max(size, large_buffer);
    std::size_t n = std::min(size, document.size() - request.at);
    feed_document(x, document.substr(request.at, n));
    request.at += n;
    if (request.at == document.size())
        finish_document(x);
    output_flush(x.out);
}

std::string whole(const std::string &script_name, std::string_view query, std::string_view document)
{
    static Request request("");  // large: kept from input to input, set up afresh
    request.script_name = script_name;
    request.output.clear();
    request.at = request.buffers = 0;
    set_up(request, query);
    feed_next(request, document, document.size());
    return request.output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::size_t first = take_choice(input, encoding_count);
    std::size_t second = take_choice(input, encoding_count);
    std::uint32_t seed = 0;
    for (int i = 0; i < 4; ++i)
        seed = seed << 8 | static_cast<std::uint32_t>(take_choice(input, 256));
    std::vector<std::string_view> parts = split_parts(input, 2);
    std::string query(up_to_zero(parts[0]));
    std::string_view document = parts[1];

    static Request requests[2] = {Request(""), Request("")};  // large: kept, set up afresh
    requests[0].script_name = script_for(first);
    requests[1].script_name = script_for(second);
    for (Request &request : requests) {
        request.output.clear();
        request.at = request.buffers = 0;
        set_up(request, query);
    }
    std::mt19937 random(seed);
    // Both are fed at least once, so that an empty document is finished too.
    bool fed_once[2] = {false, false};
    while (!fed_once[0] || !fed_once[1] || requests[0].at < document.size() || requests[1].at < document.size()) {
        for (int i = 0; i < 2; ++i) {
            if (fed_once[i] && requests[i].at == document.size())
                continue;
            std::size_t pick = buffer_sizes[random() % std::size(buffer_sizes)];
            feed_next(requests[i], document, pick ? pick : 1 + random() % 70000);
            fed_once[i] = true;
        }
    }
    for (Request &request : requests)
        FUZZ_CHECK(request.output == whole(request.script_name, query, document));
    return 0;
}
