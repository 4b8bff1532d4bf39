// The whole request, in-process, through the program's own entry point: the
// CGI variables, a POST body on standard input and the document all come
// from the fuzz input, and the response is caught from standard output.
//
// Input: four selector bytes (method, content type, what PATH_TRANSLATED
// names, filler before the document), then parts separated by 0x1E:
// SCRIPT_NAME, QUERY_STRING, PATH_INFO, CONTENT_LENGTH, SERVER_NAME,
// SERVER_PORT, the POST body, and the document, which takes the rest of the
// input. The filler, plain lines or one long line of letters, puts the fuzzed
// document at and across the edges of the gateway's 64 KB reads. A CONTENT_LENGTH far beyond the body is
// left to the process tests: it only asks for a huge buffer.
//
// What must hold for every request:
// - the exit status is 0, or -1 exactly for a form POST whose CONTENT_LENGTH
//   is negative or longer than its body, and then nothing is written;
// - every response starts with the complete header its request calls for
//   (an HTML or a plain-text document, a redirect, "Not Found", a bad code
//   name), exact where the response is fixed;
//   a redirect's Location is one line without a space or control byte;
// - a document comes out as its pieces, each with the first NOCODE, CODE or
//   MYCHARSET directive on it carried out, the placeholder filled in and
//   converted byte for byte while conversion is on: exactly so, and keeping
//   every zero byte, when no piece holds a BAR directive; otherwise every run
//   of pieces between those that may hold a bar is found whole and in order.
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "encodings/translation.h"
#include "cgi/cgi.h"
#include "fuzz/fuzz_input.h"
#include "gateway/settings.h"
#include "fuzz/utf8_model.h"
#include "gateway/chooser.h"
#include "gateway/gateway.h"
#include "request/form_data.h"
#include "request/request.h"
#include "text/text.h"
#include "gateway/directives.h"
#include "gateway/document.h"

namespace {

const char *const methods[] = {"GET", "POST", "get", "HEAD", nullptr, "PoSt", "GETS"};
const char *const content_types[] = {
    "application/x-www-form-urlencoded", "APPLICATION/X-WWW-FORM-URLENCODED",
    "application/x-www-form-urlencoded; charset=utf-8", "text/plain", nullptr};

enum class Target { file, folder, folder_slash, missing, empty };
struct PathChoice {
    Target      kind;
    const char *name;  // the file the document is written to, under the work folder
};
const PathChoice paths[] = {
    {Target::file, "doc.html"},      {Target::file, "doc.txt"},  {Target::file, "doc.HTM"},
    {Target::file, "doc.cz"},        {Target::folder, "dir/default.htm"},
    {Target::folder_slash, "dir/default.htm"}, {Target::missing, nullptr},
    {Target::empty, nullptr},        {Target::file, "doc.gif"},  {Target::file, "doc"},
};

// Bytes put before the document: how many, and whether in lines.
struct Filler {
    std::size_t bytes;
    bool        lines;
};
const Filler fillers[] = {{0, false},          {65536 - 600, true},  {65536 - 600, false},
                          {65536 - 30, true},  {65536 - 30, false},  {65536 - 511, false},
                          {131072 - 700, true}, {65536 + 100, false}};

const std::string &filler_text(std::size_t choice)
{
    static std::array<std::string, std::size(fillers)> texts;
    std::string &text = texts[choice];
    if (text.empty()) {
        for (std::size_t i = 0; i < fillers[choice].bytes; ++i)
            text += fillers[choice].lines && i % 100 == 99 ? '\n' : i % 7 ? 'x' : '\xe8';
    }
    return text;
}

const char *const variables[] = {"SCRIPT_NAME", "QUERY_STRING", "PATH_INFO", "CONTENT_LENGTH",
                                 "SERVER_NAME", "SERVER_PORT"};

std::string work_folder;
int body_fd = -1;
int response_fd = -1;
char program[] = "/usr/lib/cgi-bin/fuzz-gateway";

void remove_work_folder()
{
    std::filesystem::remove_all(work_folder);
}

void make_work_folder()
{
    char name[] = "/tmp/tessaline-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(name) != nullptr);
    work_folder = name;
    std::atexit(remove_work_folder);
    FUZZ_CHECK(mkdir((work_folder + "/dir").c_str(), 0755) == 0);
    body_fd = memfd_create("body", 0);
    response_fd = memfd_create("response", 0);
    FUZZ_CHECK(body_fd >= 0 && response_fd >= 0);
}

void write_file(const std::string &path, std::string_view bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    close(fd);
}

void set_variable(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Runs the CGI program's entry with standard input reading the body and standard output
// going to the response file.
int run_request(std::string_view body, std::string &response)
{
    FUZZ_CHECK(ftruncate(body_fd, 0) == 0);
    FUZZ_CHECK(pwrite(body_fd, body.data(), body.size(), 0) == static_cast<ssize_t>(body.size()));
    FUZZ_CHECK(lseek(body_fd, 0, SEEK_SET) == 0);
    FUZZ_CHECK(ftruncate(response_fd, 0) == 0);
    FUZZ_CHECK(lseek(response_fd, 0, SEEK_SET) == 0);

    int saved_in = dup(0), saved_out = dup(1);
    dup2(body_fd, 0);
    dup2(response_fd, 1);
    char *argv[] = {program, nullptr};
    int status = cgi_main(1, argv);
    dup2(saved_in, 0);
    dup2(saved_out, 1);
    close(saved_in);
    close(saved_out);

    off_t length = lseek(response_fd, 0, SEEK_END);
    response.resize(static_cast<std::size_t>(length));
    FUZZ_CHECK(pread(response_fd, response.data(), response.size(), 0) == length);
    return status;
}

bool safe_in_header(std::string_view text)
{
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b <= ' ' || b == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`')
            return false;
    }
    return true;
}

std::size_t zeros_in(std::string_view text)
{
    std::size_t n = 0;
    for (const char *at = text.data(), *end = text.data() + text.size();
         (at = static_cast<const char *>(std::memchr(at, 0, static_cast<std::size_t>(end - at)))); ++at)
        ++n;
    return n;
}

// The pieces a document is read in: each ends after its line feed, or after
// 511 bytes, or at the end. (Written out here rather than taken from the
// gateway, so that a change of the gateway's piece size is caught.)
std::vector<std::string_view> pieces_of(std::string_view document)
{
    constexpr std::size_t piece_bytes = 511;
    std::vector<std::string_view> pieces;
    while (!document.empty()) {
        std::size_t length = std::min(document.size(), piece_bytes);
        std::size_t lf = document.substr(0, length).find('\n');
        if (lf != std::string_view::npos)
            length = lf + 1;
        pieces.push_back(document.substr(0, length));
        document.remove_prefix(length);
    }
    return pieces;
}

std::string filled_in(std::string_view piece, std::string_view code)
{
    std::string text(piece);
    if (piece.find("__CHARSET__") != std::string_view::npos)
        replace_all(text, "__CHARSET__", code);
    return text;
}

// What write_marked_piece must make of a document, piece by piece: the first of
// NOCODE, CODE and MYCHARSET on a piece that holds "<!--" acts, the
// placeholder is filled in, and the piece is converted while conversion is
// on. A piece where a BAR directive may act is not known here: the bar target
// checks bars. The body is then the known text of the runs between such
// pieces, in order; a closing bar may follow a document that has any.
struct ExpectedBody {
    std::vector<std::string> runs;  // known text, with a bar or more between two runs
    bool                     bars;  // some piece may hold a bar
};

// A text converted from source into target while conversion is on. A UTF-8
// text is converted whole, as the reader gets it: with keep_unfinished, a
// character it ends unfinished is left to what follows.
std::string model_converted(std::string_view text, EncodingId source, EncodingId target, bool keep_unfinished)
{
    if (source == EncodingId::utf8)
        return model_from_utf8(text, target, keep_unfinished);
    if (target == EncodingId::utf8)
        return model_to_utf8(text, source);
    std::string run(text);
    if (const TranslationMap *map = conversion_for(source, target)) {
        unsigned char *bytes = reinterpret_cast<unsigned char *>(run.data());
        for (std::size_t i = 0; i < run.size(); ++i)
            bytes[i] = (*map)[bytes[i]];
    }
    return run;
}

// Not traced for coverage: its loops over 64 KB of filler would slow every
// run, and the paths worth finding are the gateway's, not the model's.
__attribute__((no_sanitize("coverage"))) ExpectedBody expected_body(std::string_view document,
                                                                    EncodingId target)
{
    std::string_view code = labels_of(target).code_name;
    EncodingId source = EncodingId::cp1250;
    bool convert = true;
    ExpectedBody expected{{std::string()}, false};
    // The pieces since the conversion last changed, filled in, unconverted:
    // a UTF-8 character may run from one into the next.
    std::string pending;
    EncodingId pending_source = EncodingId::none;  // none: not converted
    auto write_pending = [&](bool keep_unfinished) {
        expected.runs.back() += pending_source == EncodingId::none
            ? pending
            : model_converted(pending, pending_source, target, keep_unfinished);
        pending.clear();
    };
    for (std::string_view piece : pieces_of(document)) {
        if (piece.find("<!--") != std::string_view::npos) {
            if (find_nocase(piece, "<!--NOCODE-->") != no_position) {
                convert = false;
            } else if (find_nocase(piece, "<!--CODE-->") != no_position) {
                convert = true;
            } else if (find_nocase(piece, "MYCHARSET") != no_position) {
                constexpr std::string_view opening = "<!--MYCHARSET=";
                std::size_t at = piece.find(opening);
                std::size_t close = at == std::string_view::npos ? at : piece.find("-->", at + opening.size());
                if (close != std::string_view::npos) {
                    source = find_encoding(piece.substr(at + opening.size(), close - at - opening.size()));
                    if (source == EncodingId::none)
                        source = EncodingId::cp1250;
                }
            } else if (find_nocase(piece, "<!--BAR") != no_position) {
                write_pending(true);
                expected.bars = true;
                expected.runs.emplace_back();
                pending_source = EncodingId::none;
                continue;
            }
        }
        EncodingId piece_source = convert ? source : EncodingId::none;
        if (piece_source != pending_source) {
            write_pending(false);
            // After a bar, the first bytes may finish a character the bar's
            // piece began: the run is known from the first byte that cannot.
            if (piece_source == EncodingId::utf8 && expected.bars && pending.empty() &&
                expected.runs.back().empty()) {
                std::size_t skip = 0;
                while (skip < std::min<std::size_t>(piece.size(), utf8_carry_bytes) &&
                       (static_cast<unsigned char>(piece[skip]) & 0xC0) == 0x80)
                    ++skip;
                piece.remove_prefix(skip);
            }
            pending_source = piece_source;
        }
        pending += filled_in(piece, code);
    }
    write_pending(false);
    return expected;
}

void check_document(std::string_view document, std::string_view body, EncodingId target)
{
    ExpectedBody expected = expected_body(document, target);
    if (!expected.bars) {
        FUZZ_CHECK(body == expected.runs.front());
        FUZZ_CHECK(zeros_in(body) == zeros_in(document));
        return;
    }
    // The first run starts the body; each later one follows a bar, at the
    // first place it fits (the bar swallows whatever precedes it).
    FUZZ_CHECK(body.starts_with(expected.runs.front()));
    std::size_t at = expected.runs.front().size();
    for (std::size_t i = 1; i < expected.runs.size(); ++i) {
        std::size_t found = body.find(expected.runs[i], at);
        FUZZ_CHECK(found != std::string_view::npos);
        at = found + expected.runs[i].size();
    }
}

const std::string not_found =
    "Status: 404 Not Found\nContent-type: text/html\n\n<H1>Not Found</H1>\n"
    "The requested object does not exist on this server. \n"
    "The link you followed is either outdated, inaccurate, or the server\n"
    "has been instructed not to let you have it.";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size)
{
    if (work_folder.empty())
        make_work_folder();
    std::string_view data(reinterpret_cast<const char *>(bytes), size);
    const char *method = methods[take_choice(data, std::size(methods))];
    const char *content_type = content_types[take_choice(data, std::size(content_types))];
    const PathChoice &path = paths[take_choice(data, std::size(paths))];
    std::size_t filler = take_choice(data, std::size(fillers));
    std::vector<std::string_view> parts = split_parts(data, 8);
    std::array<std::string, 6> values;
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = up_to_zero(parts[i]);
    std::string_view script_name = values[0], path_info = values[2], content_length = values[3];
    std::string_view body = parts[6];
    std::string whole_document = filler_text(filler) + std::string(parts[7]);
    std::string_view document = whole_document;

    // A CONTENT_LENGTH far beyond the body only asks for a large buffer, up to
    // the body limit: the process tests run those. Above the limit it is refused unread.
    std::int32_t length = decimal_to_int32(content_length);
    if (length > static_cast<std::int32_t>(body.size()) + 4096 && length <= max_body_default)
        return -1;

    set_variable("REQUEST_METHOD", method);
    set_variable("CONTENT_TYPE", content_type);
    for (std::size_t i = 0; i < values.size(); ++i)
        set_variable(variables[i], values[i].c_str());
    std::string translated;
    switch (path.kind) {
    case Target::file:
    case Target::folder:
        translated = work_folder + "/" + path.name;
        write_file(translated, document);
        if (path.kind == Target::folder)
            translated = work_folder + "/dir";
        break;
    case Target::folder_slash:
        write_file(work_folder + "/" + path.name, document);
        translated = work_folder + "/dir/";
        break;
    case Target::missing:
        translated = work_folder + "/missing.html";
        break;
    case Target::empty:
        break;
    }
    set_variable("PATH_TRANSLATED", translated.c_str());

    std::string response;
    int status = run_request(body, response);

    bool form_post = method && equal_nocase(method, "post") && content_type &&
                     equal_nocase(content_type, "application/x-www-form-urlencoded");
    if (form_post && length > max_body_default) {
        FUZZ_CHECK(status == 0);
        FUZZ_CHECK(response == "Status: 413 Payload Too Large\nContent-type: text/html\n\n"
                               "<H1>Payload Too Large</H1>\nThe form sent is larger than this server accepts.");
        return 0;
    }
    if (form_post && (length < 0 || static_cast<std::size_t>(length) > body.size())) {
        FUZZ_CHECK(status == -1);
        FUZZ_CHECK(response.empty());
        return 0;
    }
    FUZZ_CHECK(status == 0);

    if (names_chooser(script_name)) {  // the chooser's page: its bytes are the chooser tests' matter
        FUZZ_CHECK(response.starts_with("Content-type: text/html\n\n<HTML>"));
        FUZZ_CHECK(response.ends_with("</BODY></HTML>\n"));
        return 0;
    }
    EncodingId target = find_encoding(script_code_of(script_name));
    if (target == EncodingId::none) {
        FUZZ_CHECK(response == std::string("Status: 404 Not Found\nContent-type: text/html\n\n"
                                           "<HTML><BODY><H3>Tessaline: Bad "
                                           "code name</H3></BODY></HTML>\nBad script name ") +
                                   program + " - no valid code name.\n");
        return 0;
    }
    std::string_view served = path.name ? std::string_view(path.name) : std::string_view();
    std::size_t dot = served.rfind('.');
    std::string_view extension = dot == std::string_view::npos ? std::string_view() : served.substr(dot + 1);
    const ExtensionType *type = path.kind == Target::empty ? nullptr : find_extension(extension);
    if (path.kind == Target::missing) {
        FUZZ_CHECK(response == not_found);
        return 0;
    }
    // A folder asked for without its final "/" is redirected to the address with it.
    bool folder_without_slash =
        (path.kind == Target::folder || path.kind == Target::folder_slash) && !path_info.ends_with('/');
    if (!type || folder_without_slash) {
        constexpr std::string_view head = "Status: 301 Moved permanently\nLocation: http://";
        FUZZ_CHECK(response.starts_with(head) && response.ends_with("\n\n"));
        std::string_view location = std::string_view(response).substr(head.size());
        location.remove_suffix(2);
        FUZZ_CHECK(safe_in_header(location));
        return 0;
    }
    std::string header = "Content-Type: " + std::string(type->content_type) +
                         (target == EncodingId::utf8 ? "; charset=UTF-8" : "") + "\n\n";
    FUZZ_CHECK(response.starts_with(header));
    check_document(document, std::string_view(response).substr(header.size()), target);
    return 0;
}
