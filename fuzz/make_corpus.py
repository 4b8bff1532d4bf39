#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora into fuzz/corpus/<target>/, from the
cases the unit and process tests use. Run it again after changing a target's
input layout; the files it writes are committed."""
import base64
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SEP = b"\x1e"


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


# --- form_data: mode byte 0 raw, 1 round trip ---
raw_forms = [b"a=1&b=2", b"a=1&a=2", b"a=1&b", b"a&b=2", b"a=1&&b=2", b"=x", b"a=b=c",
             b"x%3Dy=1&q=a%26b", b"t=a+b%2Bc&%41%62=%7e", b"a=100%", b"a=%4", b"a=%%41",
             b"a=%G1&b=%zzb", b"n=%E1%e8&r=\xe1\xe8", b"&", b""]
write("form_data", {**{"raw%02d" % i: b"\x00" + f for i, f in enumerate(raw_forms)},
                    "trip_plain": b"\x01\x03\x02\x06" + SEP + b"name" + SEP + b"a value",
                    "trip_bytes": b"\x01\x05" + SEP + b"x=&+%" + SEP + b"\x00\x0d\x0a\xff" + SEP + b"k"})

# --- request: method, content type, path, filler, then SCRIPT_NAME, QUERY_STRING,
# PATH_INFO, CONTENT_LENGTH, SERVER_NAME, SERVER_PORT, body, document ---
GET, POST, HEAD = 0, 1, 3
FORM, PLAIN = 0, 3
HTML, TXT, FOLDER, MISSING, EMPTY, GIF = 0, 1, 4, 6, 7, 8


def request(method, ctype, path, script=b"/cgi-bin/to88592.exe", query=b"", info=b"/docs/a.html",
            length=b"", body=b"", document=b"", filler=0):
    return bytes([method, ctype, path, filler]) + SEP.join(
        [script, query, info, length, b"localhost", b"8080", body, document])


bar_line = b"<!--BAR-->" * 51
write("request", {
    "page_with_bar": request(GET, FORM, HTML, document=b"<!--BAR-->\nP\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n"),
    "bad_code": request(GET, FORM, HTML, script=b"/cgi-bin/toxyz.exe", document=b"x\n"),
    "missing": request(GET, FORM, MISSING),
    "redirect": request(GET, FORM, GIF, script=b"/cgi-bin/toMAC.exe", query=b"cs=__CHARSET__",
                        info=b"/x\nSet-Cookie: a=1\n.gif"),
    "folder": request(GET, FORM, FOLDER, script=b"/cgi-bin/toASCII.exe", document=b"\x8a\n"),
    "empty_path": request(GET, FORM, EMPTY, info=b""),
    "directives": request(GET, FORM, HTML, script=b"/cgi-bin/toKEYBCS2.exe", document=(
        b"<!--BAR SHORT SEP=|-->\n\x8a __CHARSET__\n<!--NOCODE-->\x8a\n\x8a\n<!--CODE-->\x8a\n"
        b"<!--MYCHARSET=88592-->\xa9\n<!--MYCHARSET=nothing-->\x8a\n<!--BARDEF ALWAYS E-->\n")),
    "long_line": request(GET, FORM, TXT, document=b"x" * 505 + b"<!--NOCODE-->" + b"y" * 504 + b"\x8a\n"),
    "pieces": request(GET, FORM, HTML, document=b"a" * 510 + b"\n" + b"b" * 511 + b"\n<!--NOCODE-->\n\x8a"),
    "bars": request(GET, FORM, HTML, query=b"q=\x9a%9A+x", document=bar_line + b"\n"),
    "zeros": request(GET, FORM, HTML, document=b"a\x00\x8a\n<!--NO\x00CODE-->\x8a\n__CHAR\x00SET__ \x00__CHARSET__\xff\n"),
    "crlf": request(GET, FORM, HTML, script=b"/cgi-bin/toil2.exe", document=b"\x8a\r\n<!--NOCODE-->\r\n\x8a\r\n"),
    "mycharset": request(GET, FORM, HTML, document=b"<!--MYCHARSET=88592-->\xa9\n<!--MYCHARSET=CP1250-->\x8a\n" * 4),
    "post": request(POST, FORM, HTML, length=b"7", body=b"a=1&b=2", document=b"ok\n"),
    "post_short": request(POST, FORM, HTML, length=b"20", body=b"a=1", document=b"ok\n"),
    "post_negative": request(POST, FORM, HTML, length=b"-1", body=b"a=1"),
    "post_wraps": request(POST, FORM, HTML, length=b"4294967296", body=b"a=1", document=b"ok\n"),
    "post_plain": request(POST, PLAIN, HTML, length=b"3", body=b"a=1", document=b"ok\n"),
    "head": request(HEAD, FORM, TXT, length=b" 12abc", document=b"plain\n"),
    "edge512": request(GET, FORM, HTML, document=b"a" * 499 + b"<!--NOCODE-->\n\x8a\n"
                       + b"b" * 501 + b"__CHARSET__\n" + b"c" * 1012 + b"<!--CODE-->\n\x8a\n"),
    "bar_runs": request(GET, FORM, HTML, document=b"\x8a\n<!--BAR E-->\n<!--NOCODE-->\x8a\n<!--bar-->x\n\x8a"),
    "edge_lines": request(GET, FORM, HTML, filler=1, document=b"<!--NOCODE-->\x8a" + b"<!--BAR-->" * 60
                          + b"\n__CHARSET__\x8a<!--CODE-->\n\x8a\n"),
    "edge_long_line": request(GET, FORM, HTML, filler=4, document=b"__CHARSET__<!--NOCODE-->\x8a\n\x8a"),
    "edge_split_marker": request(GET, FORM, TXT, filler=5, document=b"<!--MYCHARSET=88592-->\xa9\n\xa9\n"),
    "edge_second_block": request(GET, FORM, HTML, filler=6, document=b"a\n" * 300 + b"<!--BAR SHORT-->\n"),
    "always": request(GET, FORM, HTML, script=b"/cgi-bin/toASCII.exe",
                      document=b"<!--BARDEF ALWAYS SEP=\xe8-->\nend\xe8"),
    "to_utf8": request(GET, FORM, HTML, script=b"/cgi-bin/toUTF8.exe", query=b"q=\x8a",
                       document=b"__CHARSET__ \x8a\x84\x80\x81\n<!--MYCHARSET=88592-->\x85\xa9\n"
                       b"<!--BAR UTF8 WHICH SEP=\xe8-->\n<!--BARDEF ALWAYS-->\n"),
    "from_utf8": request(GET, FORM, HTML, script=b"/cgi-bin/toCP1250.exe", document=(
        b"<!--MYCHARSET=UTF-8-->\xc5\xbd\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xe2\x82x\xc0\xaf\xed\xa0\x80"
        b"\xf4\x90\x80\x80\x80\xff\n__CHARSET__\xc4__CHARSET__\n<!--NOCODE-->\xc4\x8d\n")),
    "utf8_cut": request(GET, FORM, HTML, script=b"/cgi-bin/toUTF8.exe", filler=5,
                        document=b"<!--MYCHARSET=UTF8-->" + b"\xf0\x9f\x98\x80" * 300
                        + b"<!--BAR-->" + b"\xc5\xa1" * 300 + b"\n"),
})

# --- bar: selector (bits 0-2 source, 3 conversion on, 4 earlier options,
# 5 closing bar), then SCRIPT_NAME, PATH_INFO, query, line ---


def bar(selector, line, script=b"/cgi-bin/to88592.exe", info=b"/docs/a.html", query=b""):
    return bytes([selector]) + SEP.join([script, info, query, line])


words = b" ".join([b"LONG", b"SHORT"] * 150)
write("bar", {
    "plain": bar(0x0b, b"<!--BAR-->"),
    "options": bar(0x0b, b"x <!--bar SHORT WHICH E NOTITLE NOBACK SEP=;-->y"),
    "def": bar(0x0b, b"<!--BARDEF ALWAYS-->"),
    "default": bar(0x0b, b"<!--BARDEFAULT-->"),
    "refused": bar(0x0b, b"<!-- x --> <!--BAR-->"),
    "unclosed": bar(0x0b, b"<!--BAR SHORT"),
    "words": bar(0x0b, b"<!--BAR " + words + b"-->"),
    "alias": bar(0x03, b"<!--BAR WHICH-->", script=b"/cgi-bin/toil2.exe", query=b"cs=__CHARSET__"),
    "ascii": bar(0x0b, b"<!--BAR WHICH-->", script=b"/cgi-bin/toASC.exe"),
    "folder": bar(0x0b, b"<!--BAR-->", script=b"/88592/to88592.exe"),
    "hostile": bar(0x0b, b"<!--BAR SEP=\x8a\x84-->", info=b"/a b\"c'd<e>f`g\x7f\x84",
                   query=b"q=\x93\x9a"),
    "closing": bar(0x3b, b"", info=b"", query=b"a=1"),
    "persist": bar(0x1b, b"<!--BAR E CZ ALWAYS NOBAR DEFAULT-->"),
    "utf8": bar(0x4b, b"<!--BAR UTF8 WHICH SEP=\xc5\xa1-->", script=b"/cgi-bin/toUTF8.exe",
                info=b"/\xc4\x8d.html", query=b"q=\xe8"),
    "noutf8": bar(0x08, b"<!--BAR UTF8 NOUTF8 UTF8-->", info=b"/\xe8"),
})

# --- encodings: source, target, then the name / text ---
names = [b"88592", b"cp1250", b"KOI8CS", b"Koi8-CS", b"MAC", b"MacCE", b"MS Win", b"PC Latin2",
         b"ISOLatin2", b"latin2", b"ISO-8859-15", b"MASCOT", b"Kamenicky", b"kamenicky",
         b"windows-1250", b"Windows-1250", b"il1", b"utf-8", b"ascii", b"", b"UTF8", b"xUTF-8"]
letters = bytes(range(0x80, 0x100))
write("encodings", {
    **{"name%02d" % i: bytes([3, 2]) + n for i, n in enumerate(names)},
    "cp1250_to_88592": bytes([3, 2]) + b"\x8e\x9d\x8a\xbe\xe8\xf9\xf2\x84\x93\x96 plain",
    "cp1250_to_ascii": bytes([3, 0]) + letters,
    "88592_to_88591": bytes([2, 1]) + b"\xc8\xd0\xc1\xd8" + letters,
    "88592_to_mac": bytes([2, 7]) + b"\xcd\xce\xed\xee\x00\xff",
    "ascii_source": bytes([0, 3]) + letters,
    "none": bytes([9, 3]) + b"\x8a",
    "cp1250_to_utf8": bytes([3, 8]) + letters,
    "utf8_to_cp1250": bytes([8, 3]) + b"\xc5\xbd\xe2\x82\xac\xf0\x9f\x98\x80\xc3\xe2\x82x\xc0\xaf"
                      b"\xed\xa0\x80\xf4\x90\x80\x80\x80\xff\xf0\x9f\x98",
    "utf8_to_utf8": bytes([8, 8]) + b"\xe0\xa0\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf\xe0\x9f\xbf\xc2",
})

# --- capture_file: the file itself ---


def text(t):
    return struct.pack("<i", len(t)) + t


env = [b""] * 18
env[5], env[8], env[9] = b"GET", b"/cgi-bin/to88592.exe", b"a=1&b=&a=3"
head = b"".join(text(t) for t in env) + struct.pack("<i", 10)
fields = text(b"a") + text(b"1") + text(b"b") + text(b"") + text(b"a") + text(b"3")
write("capture_file", {
    "empty": b"".join(text(b"") for _ in range(18)) + struct.pack("<i", 0),
    "fields": head + fields,
    "name_without_value": head + text(b"a"),
    "cut_name": head + struct.pack("<i", 5) + b"ab",
    "negative": struct.pack("<i", -1) + b"\x00" * 72,
    "huge_length": head + struct.pack("<i", 0x7fffffff) + b"x",
    "zero_inside": head + text(b"a\x00b") + text(b"c\x00"),
    "short": b"\x00" * 75,
})

# --- field_queries: two size bytes, a bound byte, then form data ---
write("field_queries", {
    "text": bytes([0, 10, 128]) + b"t=ab%0D%0Acd&t=x",
    "cut": bytes([0, 4, 128]) + b"t=abc",
    "exact": bytes([0, 3, 128]) + b"t=abc",
    "line_feed": bytes([0, 4, 128]) + b"t=ab%0A",
    "crlf_cut": bytes([0, 4, 128]) + b"t=ab%0D%0Ac",
    "runs": bytes([0, 20, 128]) + b"t=%0D%0A%0D%0Ax%0A%0A%0Ay%0D%0D%0Az%0D",
    "one": bytes([0, 1, 128]) + b"t=",
    "number": bytes([0, 8, 129]) + b"n=+42abc&n=7",
    "double": bytes([0, 8, 127]) + b"d=.5e3",
    "empty": bytes([0, 8, 128]) + b"e=",
    "blank": bytes([0, 8, 128]) + b"b=%20%0D",
})

# --- document_feed: two encoding bytes, four seed bytes, then the query and the document ---
ASCII_, L1, L2, W1250, KAM, PC2, KOI, MAC = range(8)


def feed(first, second, seed, query, document):
    return bytes([first, second]) + struct.pack(">I", seed) + query + SEP + document


edge = b"x" * 505 + b"<!--BAR SHORT--> __CHARSET__ \x9a\n" + b"\xe8" * 509 + b"<!--NOCODE-->\x8a\n"
write("document_feed", {
    "empty": feed(L2, KAM, 1, b"", b""),
    "plain": feed(L2, MAC, 2, b"q=1", b"P\xf8\xedli\x9a \x9elu\x9dou\xe8k\xfd k\xf9\xf2\n" * 200),
    "directives": feed(PC2, KOI, 3, b"kod=__CHARSET__",
                       b"<!--BARDEF ALWAYS WHICH-->\n\x8a<!--NOCODE-->\x9a\n\xe8<!--CODE-->\n"
                       b"<!--MYCHARSET=88592-->\xa9\xb9\n<!--BAR LONG SEP=|-->\n__CHARSET__\n"),
    "long_line": feed(ASCII_, W1250, 4, b"", b"\x8a\x9e" * 1500),
    "edges": feed(L1, L2, 5, b"a=b", edge * 6),
    "split_marker": feed(MAC, L2, 6, b"", b"y" * 509 + b"<!--BAR-->\n" + b"z" * 508 + b"__CHARSET__\n"),
})

# --- fastcgi_loop: requests separated by 0x1D; each: gateway, method, page, settings,
# then QUERY_STRING, body, CONTENT_LENGTH, document. Pages 0-1 the request's own
# document, 2-6 the fixed pages (bardef, nocode, mycharset, bar, dir/default.htm),
# 7-11 dir/, dir, missing, an image, none. Methods 0 GET, 1 POST, 2 HEAD.
GS = b"\x1d"


def loop_request(gateway=2, method=0, page=0, settings=0, query=b"", body=b"", length=b"", document=b""):
    return bytes([gateway, method, page, settings]) + SEP.join([query, body, length, document])


write("fastcgi_loop", {
    "leaky_pages_then_plain": GS.join([loop_request(page=2), loop_request(page=3), loop_request(page=4),
                                       loop_request(page=0, document=b"\x8a\xe8 __CHARSET__\n<!--BAR-->\n")]),
    "bad_name_then_good": GS.join([loop_request(gateway=8), loop_request(gateway=5, query=b"k=__CHARSET__")]),
    "post_then_get": GS.join([loop_request(method=1, body=b"a=1&b=%E8", page=5),
                              loop_request(method=1, body=b"a=1", length=b"40"),
                              loop_request(query=b"x=1")]),
    "settings_then_none": GS.join([loop_request(settings=0x1f, method=1, body=b"x" * 40),
                                   loop_request(settings=0, page=1, document=b"plain \x9a\n")]),
    "folders_and_missing": GS.join([loop_request(page=6), loop_request(page=7), loop_request(page=8),
                                    loop_request(page=9, query=b"q=__CHARSET__"), loop_request(page=11)]),
})

# --- declarations: a byte whose bit 0 says HTML, then the head ---
meta_head = (b"<!DOCTYPE html><!-- <meta charset=utf-8> --><html><head>"
             b"<META HTTP-EQUIV='Content-Type' CONTENT=\"text/html; charset = iso-8859-2\">"
             b"<meta charset=windows-1250></head>")
write("declarations", {
    "bom": b"\x01\xef\xbb\xbf<meta charset=latin2>",
    "xml": b"\x01<?xml version=\"1.0\" encoding='ISO-8859-2' ?><meta charset=cp1250>",
    "meta": b"\x01" + meta_head,
    "both": b"\x01<meta content=\"text/html;charset=utf-8\" charset=\"x-mac-ce\" http-equiv=content-type>",
    "unknown": b"\x01<meta charset=\"kamenicky\"><meta charset=utf-8>",
    "cut": b"\x01" + b"x" * 1000 + b"<meta charset=utf-8>",
    "text": b"\x00<meta charset=utf-8>",
})

# --- markup: the gateway's encoding, flags (bit 0: declared; bits 1-3: the
# site's source), four seed bytes, then the document ---
UTF8_ = 8
legacy = (b"<html><head><meta http-equiv=Content-Type content='text/html; charset=iso-8859-2'>\n"
          b"<title>\xa9\xbb</title></head><body>\n<FORM ACTION=/cgi-bin/echo.cgi method=post>\n"
          b"<a href=\"/clanky/zprava.html\">\xe8</a> <A HREF=http://H.cz:8080/a.htm?x=1#y>x</A>\n"
          b"<area href='https://h.cz/'><link href=/s.css><iframe src=//h.cz/a.html></iframe>\n"
          b"<a href=/gw/to88592.exe/b.html>in</a><form accept-charset=utf-8></form>\n")
write("markup", {
    "legacy": bytes([L2, 0]) + struct.pack(">I", 7) + legacy,
    "declared": bytes([UTF8_, 1]) + struct.pack(">I", 8) + legacy,
    "bom": bytes([W1250, 4]) + struct.pack(">I", 9) + b"\xef\xbb\xbf<meta charset=utf-8>\xc5\xa1\n",
    "cut_tags": bytes([KOI, 2]) + struct.pack(">I", 10) + (b"y" * 1019 + b"<a href=/x.html>" + b"z" * 500) * 4,
    "long_tag": bytes([MAC, 0]) + struct.pack(">I", 11) + b"<form " + b"a" * 1030 + b">" + legacy,
    # Forms and links where a browser reads text: another tag's value, comments, raw text.
    "payload": bytes([L2, 0]) + struct.pack(">I", 12) + (
        b'<img src="/n.gif" alt="x" title="<form onerror=document.title=document.domain x">\n'
        b"<!-- <form> --><!--><form><!---><a href=/a.html><? <form> ><!x <form>></ <form>\n"
        b"<script><!-- document.write('<script><form></script>'); <a href=/b.html> --></script>\n"
        b"<style><form></style><textarea><form></textarea><title><form></titlex></title>\n"
        b"<p title='<a href=/c.html>' alt=<form>><plaintext><form>"),
    # Bytes that the conversion writes as letters and spaces, and the placeholder, after "<" and "=".
    "converted": bytes([ASCII_, 0]) + struct.pack(">I", 13) + (
        b'<\x8a title="<form>"><form>\n<p title=\xa0"><form>"><form>\n<scr\xedpt>"<form>"</script>\n'
        b'<__CHARSET__ title="<a href=/a.html>"><form>\n<form\xa0title="a>b">'),
    # A declared name that holds the placeholder, after a byte order mark that is not the page's first byte.
    "placeholder_in_name": base64.b64decode(
        "AwQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACe+7vzxtZXRhIGNoYXJzZXQ9dXRmX19DSEFSU0VUX18tOD7FoQo="),
    # A long declared name renamed on a line longer than a piece, and a placeholder a piece's edge cuts after it.
    "renamed_on_a_long_line": base64.b64decode(
        "Aw4AAAAdHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dAAAJ77u/PG1ldGEgY2hhcnNldD1EAAAAAAAAAEAAAAAA"
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAK+vr68dHR0dHW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1t"
        "bW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1t"
        "bW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1fXy04PsVhcmVhAAAAAAAAAAAAAAAACe9ldD11dGZfX0NIQVJTRVQAAAAAHiUAAABD"
        "SEFSU0VUX18tOEVUAAAAAB4lAAAAQ0hBUlNFVF9fLTg+xWFyZWEAAAAAVF9fLTg+xWFyZWEAAAAAAAAAAAAAAAAJ77u/PG1ldGEg"
        "Y2hhcnNldD11dGZfX0NIQVJTRVRfXy04PsW7vzxtX18tOD7FYXJlYQAAAAAAAAAAAAAAAAnvZXQ9dXRmX19DSEFSU0VUAAAAAB4l"
        "AAAAQz7FYXJlYQAAAABUX18tOD7FYXJlYQAAAAAAAAAAAAAAAAnvu788bWV0YSBjaGFyc2V0PXV0Zl9fQ0hBUlNFVF9fLTg+xbu/"
        "PG1fXy04PsVhcmVhAAAAAAAAAAAAAAAACe9ldD11dGZfX0NIQVJTRVQAAAAAHiUAAABDSEFSU0UgYWNjZXB0LWNoYXIkc2V0PSJ3"
        "aW4dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0dHR0AAAnvu788bWV0YSBjaGFyc2V0PXV0Zi3/"
        "//////////////////////////////////////////////////////////////////////////////85PsWhCg=="),
})
