/*
 * Feeds documents to the gateway in buffers of many sizes and expects the body that body_of gives
 * for the whole document. Two generators build the documents from fixed seeds, one for 8-bit text
 * and one for UTF-8. The fixture's fed() sets up an exchange and calls start_document,
 * feed_document for each buffer and finish_document, in that order.
 */
#include "gateway/gateway.h"

#include <random>

#include "gateway/gateway_fixture.h"
#include "request/output.h"
#include "request/request.h"
#include "gateway/document_feed.h"

namespace {

// Documents whose pieces, markers and directives fall across every kind of
// edge: lines around the piece length, markers straddling a piece's end, a
// bar, NOCODE, MYCHARSET, the placeholder, zero bytes, no final line feed.
std::vector<std::string> documents()
{
    std::mt19937 random(20261222);
    std::vector<std::string> docs;
    // The lengths lie around multiples of the 511-byte piece: 510 letters and the line feed fill
    // one piece, while 511 letters leave the line feed a piece of its own.
    for (std::size_t length : {0, 1, 509, 510, 511, 512, 513, 1021, 1022, 1023, 1024, 2045, 70000}) {
        std::string line(length, 'a');
        for (std::size_t i = 0; i < length; i += 7)
            line[i] = static_cast<char>(0x8a + i % 3);
        docs.push_back(line + "\n" + line);
    }
    // The bar directive is 16 bytes long, so at 500 it covers bytes 500 to 515 and the cut at 511
    // splits it; at 511 it starts the second piece whole.
    for (std::size_t at : {500, 505, 508, 509, 510, 511, 1015, 1020}) {
        std::string doc(at, 'x');
        doc += "<!--BAR SHORT--> __CHARSET__ \x9a\n" + std::string(at, '\xe8') + "<!--NOCODE-->\x8a\n";
        doc += std::string(at, '_') + "__CHARSET__<!--CODE-->\x8a<!--MYCHARSET=88592-->\xa9\n";
        // Each later copy begins under the conversion state that the copy before it left.
        docs.push_back(doc + doc + doc);
    }
    std::string mixed;
    const char *words[] = {"<!--", "-->", "<!--BAR-->", "<!--BARDEF ALWAYS WHICH-->", "__CHARSET__", "_",
                           "!", "\n", "\r\n", "\x8a", "\x9e", "\xe8", std::string("\0", 1).c_str(),
                           "<!--NOCODE-->", "<!--CODE-->", "<!--MYCHARSET=KEYBCS2-->", "<!--MYCHARSET=x-->"};
    while (mixed.size() < 200000) {
        std::size_t pick = random() % std::size(words);
        // A C string ends at its first zero byte, so word 12 is added by length; the number is its
        // place in the array and must move with it.
        mixed += pick == 12 ? std::string(1, '\0') : std::string(words[pick]);
        mixed += std::string(random() % 600, "ab \x8a\xe8"[random() % 5]);
    }
    docs.push_back(mixed);
    return docs;
}

class DocumentFeedTest : public GatewayTest {
protected:
    // The response body for the document fed in buffers of the given sizes
    // (cycled); a size of 0 stands for a random size up to 70000.
    std::string fed(const std::string &document, std::vector<std::size_t> sizes)
    {
        TestExchange t;
        Exchange &x = t.x;
        for (const RequestEnvText &text : request_env_texts)
            x.request.*text.field = "";
        x.request.script_name = script_name;
        x.request.path_info = path_info;
        // ASSERT_TRUE returns no value, so it cannot stand in a function that returns a string.
        EXPECT_TRUE(set_up_gateway(x));
        start_document(x);
        // Seeding from the document's size repeats the same random split on every run.
        std::mt19937 random(static_cast<unsigned>(document.size()));
        std::size_t at = 0;
        for (std::size_t i = 0; at < document.size(); ++i) {
            std::size_t size = sizes[i % sizes.size()];
            if (size == 0)
                size = 1 + random() % 70000;
            // The last buffer is cut to what is left, so a size of doc.size() + 1 gives the whole
            // document in one buffer.
            size = std::min(size, document.size() - at);
            feed_document(x, std::string_view(document).substr(at, size));
            at += size;
        }
        finish_document(x);
        // Output may still be buffered, so it is flushed before the response is read.
        output_flush(x.out);
        return t.response;
    }
};

TEST_F(DocumentFeedTest, AnySplitOfTheDocumentGivesTheBytesOfTheWholeDocument)
{
    for (const std::string &doc : documents()) {
        std::string whole = body_of(doc);
        ASSERT_EQ(fed(doc, {doc.size() + 1}), whole) << "one buffer, " << doc.size() << " bytes";
        // 1021 and 1 add up to 1022, two full pieces, so in a long first line every second buffer
        // ends on a cut.
        for (std::vector<std::size_t> sizes : std::vector<std::vector<std::size_t>>{
                 {1}, {7}, {4096}, {65536}, {0}, {1021, 1}, {1023, 3, 2048}}) {
            ASSERT_EQ(fed(doc, sizes), whole) << "buffers of " << sizes[0] << ", " << doc.size() << " bytes";
        }
    }
}

TEST_F(DocumentFeedTest, TheBarThatClosesTheDocumentFollowsTheLastBuffer)
{
    std::string doc = "<!--BARDEF ALWAYS NOTITLE NOBACK-->\nend";
    EXPECT_EQ(fed(doc, {1}), body_of(doc));
    // Equality alone would also hold if both bodies lacked the bar.
    EXPECT_NE(body_of(doc).find("end<A HREF="), std::string::npos);
}

}  // namespace

namespace {

// UTF-8 pages of characters of every width, malformed bytes, directives that
// change the conversion and placeholders, on lines around the piece length:
// fed in any buffers, through the UTF-8 gateway and an 8-bit one, they give
// the bytes of the whole page.
std::vector<std::string> utf8_documents()
{
    std::mt19937 random(8);
    // After three whole characters come sequences cut short, a lone continuation byte, FF, an
    // overlong form and a surrogate, none valid UTF-8 on its own.
    const char *words[] = {"\xc4\x8d", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc5", "\xe2\x82", "\xf0\x9f\x98",
                           "\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\n", "__CHARSET__", "<!--NOCODE-->",
                           "<!--CODE-->", "<!--MYCHARSET=UTF-8-->", "<!--MYCHARSET=CP1250-->\x8a", "<!--BAR UTF8-->",
                           "a", "bb "};
    std::vector<std::string> docs;
    for (std::size_t length : {509, 510, 511, 512, 513, 1022}) {
        std::string doc = "<!--MYCHARSET=UTF-8-->\n";
        while (doc.size() < 20000) {
            std::string line;
            const char *characters[] = {"y", "\xc5\xbe", "\xe2\x80\x9e", "\xf0\x9f\x98\x80"};
            // A character takes at most four bytes, so for 511 the line stops at 507 to 510 bytes
            // and the word added next falls at the cut.
            while (line.size() + 4 < length)
                line += characters[random() % std::size(characters)];
            doc += line + words[random() % std::size(words)];
        }
        docs.push_back(doc);
    }
    std::string mixed = "<!--MYCHARSET=UTF-8-->";
    while (mixed.size() < 200000) {
        mixed += words[random() % std::size(words)];
        // The index picks a single byte, so a run may be all C4 or all 8D, which is malformed.
        mixed += std::string(random() % 600, "a\xc4\x8d"[random() % 3]);
    }
    docs.push_back(mixed);
    return docs;
}

TEST_F(DocumentFeedTest, AnySplitOfAUtf8DocumentGivesTheBytesOfTheWholeDocument)
{
    for (const char *script : {"/cgi-bin/toUTF8.exe", "/cgi-bin/to88592.exe"}) {
        script_name = script;
        bool utf8 = std::string_view(script).find("UTF8") != std::string_view::npos;
        expected_header = utf8 ? "Content-Type: text/html; charset=UTF-8\n\n" : "Content-Type: text/html\n\n";
        for (const std::string &doc : utf8_documents()) {
            std::string whole = body_of(doc);
            // Buffers of 1 and 3 bytes split every four-byte character between calls.
            for (std::vector<std::size_t> sizes : std::vector<std::vector<std::size_t>>{
                     {1}, {3}, {7}, {511}, {4096}, {0}, {1021, 1}, {1023, 3, 2048}}) {
                ASSERT_EQ(fed(doc, sizes), whole) << script << ", buffers of " << sizes[0] << ", " << doc.size();
            }
        }
    }
}

}  // namespace
