// The names of the encodings, one row a name and meaning. Written by
// encodings/make_encoding_names.py from encodings/whatwg-encodings.json:
// run it after changing either, never edit this file.
//
// The web's labels are the WHATWG Encoding Standard's, Copyright (c) WHATWG
// (Apple, Google, Mozilla, Microsoft), used under the BSD 3-Clause License
// (encodings/whatwg-encodings.LICENSE).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encodings/encoding_name.h"

// The first 27 rows, in their order, are the registry's.
inline constexpr std::size_t registry_name_count = 27;

// Other arrays refer to these rows by position, counted from 0, so moving one breaks them. Order
// also decides registry matches: "ISOLatin2" contains "Latin2", and only because its row 6
// precedes row 17 does it mean ISO-8859-2 and not CP852. "to88592.exe" gets as far as row 9,
// "88592". A name may have several rows with different meanings, told apart by their uses: "CP819"
// is ISO-8859-1 as a setting (row 40) but windows-1252 on the web (row 93). A lookup must
// therefore check the use as well as the name.
inline constexpr std::array<EncodingName, 292> encoding_names{{
    {"ASCII", EncodingId::ascii, name_use::registry | name_use::setting},
    {"ASC", EncodingId::ascii, name_use::registry | name_use::setting},
    {"ISOLatin1", EncodingId::iso8859_1, name_use::registry | name_use::setting},
    {"ISO-Latin-1", EncodingId::iso8859_1, name_use::registry | name_use::setting},
    {"ISO-8859-1", EncodingId::iso8859_1, name_use::registry | name_use::setting},
    {"88591", EncodingId::iso8859_1, name_use::registry | name_use::setting},
    {"ISOLatin2", EncodingId::iso8859_2, name_use::registry | name_use::setting},
    {"ISO-Latin-2", EncodingId::iso8859_2, name_use::registry | name_use::setting},
    {"ISO-8859-2", EncodingId::iso8859_2, name_use::registry | name_use::web | name_use::setting},
    {"88592", EncodingId::iso8859_2, name_use::registry | name_use::setting},
    {"IL2", EncodingId::iso8859_2, name_use::registry | name_use::setting},
    {"Win", EncodingId::cp1250, name_use::registry | name_use::setting},
    {"Windows", EncodingId::cp1250, name_use::registry | name_use::setting},
    {"CP1250", EncodingId::cp1250, name_use::registry | name_use::web | name_use::setting},
    {"Kamenici", EncodingId::kamenicky, name_use::registry | name_use::setting},
    {"Kam", EncodingId::kamenicky, name_use::registry | name_use::setting},
    {"KEYBCS2", EncodingId::kamenicky, name_use::registry | name_use::web | name_use::setting},
    {"Latin2", EncodingId::cp852, name_use::registry},
    {"PCLatin2", EncodingId::cp852, name_use::registry | name_use::setting},
    {"CP852", EncodingId::cp852, name_use::registry | name_use::web | name_use::setting},
    {"Koi8", EncodingId::koi8cs, name_use::registry},
    {"Koi8CS", EncodingId::koi8cs, name_use::registry | name_use::setting},
    {"KOI8-CS", EncodingId::koi8cs, name_use::registry | name_use::web | name_use::setting},
    {"Mac", EncodingId::mac, name_use::registry | name_use::setting},
    {"Macintosh", EncodingId::mac, name_use::registry},
    {"UTF-8", EncodingId::utf8, name_use::registry | name_use::web | name_use::setting},
    {"UTF8", EncodingId::utf8, name_use::registry | name_use::web | name_use::setting},
    {"ANSI_X3.4", EncodingId::ascii, name_use::setting},
    {"ANSI_X3.4-1968", EncodingId::ascii, name_use::setting},
    {"ANSI_X3.4-1986", EncodingId::ascii, name_use::setting},
    {"CP367", EncodingId::ascii, name_use::setting},
    {"CSASCII", EncodingId::ascii, name_use::setting},
    {"IBM367", EncodingId::ascii, name_use::setting},
    {"ISO-IR-6", EncodingId::ascii, name_use::setting},
    {"ISO646-US", EncodingId::ascii, name_use::setting},
    {"ISO_646.IRV:1991", EncodingId::ascii, name_use::setting},
    {"OSF00010020", EncodingId::ascii, name_use::setting},
    {"US", EncodingId::ascii, name_use::setting},
    {"US-ASCII", EncodingId::ascii, name_use::setting},
    {"8859_1", EncodingId::iso8859_1, name_use::setting},
    {"CP819", EncodingId::iso8859_1, name_use::setting},
    {"CSISOLATIN1", EncodingId::iso8859_1, name_use::setting},
    {"IBM819", EncodingId::iso8859_1, name_use::setting},
    {"ISO-IR-100", EncodingId::iso8859_1, name_use::setting},
    {"ISO8859-1", EncodingId::iso8859_1, name_use::setting},
    {"ISO88591", EncodingId::iso8859_1, name_use::setting},
    {"ISO_8859-1", EncodingId::iso8859_1, name_use::setting},
    {"ISO_8859-1:1987", EncodingId::iso8859_1, name_use::setting},
    {"L1", EncodingId::iso8859_1, name_use::setting},
    {"LATIN1", EncodingId::iso8859_1, name_use::setting},
    {"OSF00010001", EncodingId::iso8859_1, name_use::setting},
    {"8859_2", EncodingId::iso8859_2, name_use::setting},
    {"CP912", EncodingId::iso8859_2, name_use::setting},
    {"CSISOLATIN2", EncodingId::iso8859_2, name_use::web | name_use::setting},
    {"IBM912", EncodingId::iso8859_2, name_use::setting},
    {"ISO-IR-101", EncodingId::iso8859_2, name_use::web | name_use::setting},
    {"ISO8859-2", EncodingId::iso8859_2, name_use::web | name_use::setting},
    {"ISO88592", EncodingId::iso8859_2, name_use::web | name_use::setting},
    {"ISO_8859-2", EncodingId::iso8859_2, name_use::web | name_use::setting},
    {"ISO_8859-2:1987", EncodingId::iso8859_2, name_use::web | name_use::setting},
    {"L2", EncodingId::iso8859_2, name_use::web | name_use::setting},
    {"LATIN2", EncodingId::iso8859_2, name_use::web | name_use::setting},
    {"OSF00010002", EncodingId::iso8859_2, name_use::setting},
    {"MS-EE", EncodingId::cp1250, name_use::setting},
    {"WINDOWS-1250", EncodingId::cp1250, name_use::web | name_use::setting},
    {"x-cp1250", EncodingId::cp1250, name_use::web | name_use::setting},
    {"852", EncodingId::cp852, name_use::web | name_use::setting},
    {"CSPCP852", EncodingId::cp852, name_use::setting},
    {"IBM852", EncodingId::cp852, name_use::web | name_use::setting},
    {"OSF10020354", EncodingId::cp852, name_use::setting},
    {"CP1282", EncodingId::mac, name_use::setting},
    {"MAC-CENTRALEUROPE", EncodingId::mac, name_use::setting},
    {"MACCENTRALEUROPE", EncodingId::mac, name_use::web | name_use::setting},
    {"x-mac-ce", EncodingId::mac, name_use::web | name_use::setting},
    {"x-mac-centraleurroman", EncodingId::mac, name_use::web | name_use::setting},
    {"csunicode", EncodingId::utf8, name_use::web},  // UTF-16LE, which the pre-scan reads so
    {"iso-10646-ucs-2", EncodingId::utf8, name_use::web},  // UTF-16LE, which the pre-scan reads so
    {"ISO-10646/UTF-8", EncodingId::utf8, name_use::setting},
    {"ISO-10646/UTF8", EncodingId::utf8, name_use::setting},
    {"ucs-2", EncodingId::utf8, name_use::web},  // UTF-16LE, which the pre-scan reads so
    {"unicode", EncodingId::utf8, name_use::web},  // UTF-16LE, which the pre-scan reads so
    {"unicode-1-1-utf-8", EncodingId::utf8, name_use::web | name_use::setting},
    {"unicode11utf8", EncodingId::utf8, name_use::web | name_use::setting},
    {"unicode20utf8", EncodingId::utf8, name_use::web | name_use::setting},
    {"unicodefeff", EncodingId::utf8, name_use::web},  // UTF-16LE, which the pre-scan reads so
    {"unicodefffe", EncodingId::utf8, name_use::web},  // UTF-16BE, which the pre-scan reads so
    {"utf-16", EncodingId::utf8, name_use::web},  // UTF-16LE, which the pre-scan reads so
    {"utf-16be", EncodingId::utf8, name_use::web},  // UTF-16BE, which the pre-scan reads so
    {"utf-16le", EncodingId::utf8, name_use::web},  // UTF-16LE, which the pre-scan reads so
    {"x-unicode20utf8", EncodingId::utf8, name_use::web | name_use::setting},
    {"ANSI_X3.4-1968", EncodingId::windows1252, name_use::web},
    {"ASCII", EncodingId::windows1252, name_use::web},
    {"CP1252", EncodingId::windows1252, name_use::web | name_use::setting},
    {"CP819", EncodingId::windows1252, name_use::web},
    {"CSISOLATIN1", EncodingId::windows1252, name_use::web},
    {"IBM819", EncodingId::windows1252, name_use::web},
    {"ISO-8859-1", EncodingId::windows1252, name_use::web},
    {"ISO-IR-100", EncodingId::windows1252, name_use::web},
    {"ISO8859-1", EncodingId::windows1252, name_use::web},
    {"ISO88591", EncodingId::windows1252, name_use::web},
    {"ISO_8859-1", EncodingId::windows1252, name_use::web},
    {"ISO_8859-1:1987", EncodingId::windows1252, name_use::web},
    {"L1", EncodingId::windows1252, name_use::web},
    {"LATIN1", EncodingId::windows1252, name_use::web},
    {"MS-ANSI", EncodingId::windows1252, name_use::setting},
    {"US-ASCII", EncodingId::windows1252, name_use::web},
    {"WINDOWS-1252", EncodingId::windows1252, name_use::web | name_use::setting},
    {"x-cp1252", EncodingId::windows1252, name_use::web | name_use::setting},
    {"x-user-defined", EncodingId::windows1252, name_use::web},  // x-user-defined, which the pre-scan reads so
    {"866", EncodingId::none, name_use::web},  // IBM866
    {"cp866", EncodingId::none, name_use::web},  // IBM866
    {"csibm866", EncodingId::none, name_use::web},  // IBM866
    {"ibm866", EncodingId::none, name_use::web},  // IBM866
    {"csisolatin3", EncodingId::none, name_use::web},  // ISO-8859-3
    {"iso-8859-3", EncodingId::none, name_use::web},  // ISO-8859-3
    {"iso-ir-109", EncodingId::none, name_use::web},  // ISO-8859-3
    {"iso8859-3", EncodingId::none, name_use::web},  // ISO-8859-3
    {"iso88593", EncodingId::none, name_use::web},  // ISO-8859-3
    {"iso_8859-3", EncodingId::none, name_use::web},  // ISO-8859-3
    {"iso_8859-3:1988", EncodingId::none, name_use::web},  // ISO-8859-3
    {"l3", EncodingId::none, name_use::web},  // ISO-8859-3
    {"latin3", EncodingId::none, name_use::web},  // ISO-8859-3
    {"csisolatin4", EncodingId::none, name_use::web},  // ISO-8859-4
    {"iso-8859-4", EncodingId::none, name_use::web},  // ISO-8859-4
    {"iso-ir-110", EncodingId::none, name_use::web},  // ISO-8859-4
    {"iso8859-4", EncodingId::none, name_use::web},  // ISO-8859-4
    {"iso88594", EncodingId::none, name_use::web},  // ISO-8859-4
    {"iso_8859-4", EncodingId::none, name_use::web},  // ISO-8859-4
    {"iso_8859-4:1988", EncodingId::none, name_use::web},  // ISO-8859-4
    {"l4", EncodingId::none, name_use::web},  // ISO-8859-4
    {"latin4", EncodingId::none, name_use::web},  // ISO-8859-4
    {"csisolatincyrillic", EncodingId::none, name_use::web},  // ISO-8859-5
    {"cyrillic", EncodingId::none, name_use::web},  // ISO-8859-5
    {"iso-8859-5", EncodingId::none, name_use::web},  // ISO-8859-5
    {"iso-ir-144", EncodingId::none, name_use::web},  // ISO-8859-5
    {"iso8859-5", EncodingId::none, name_use::web},  // ISO-8859-5
    {"iso88595", EncodingId::none, name_use::web},  // ISO-8859-5
    {"iso_8859-5", EncodingId::none, name_use::web},  // ISO-8859-5
    {"iso_8859-5:1988", EncodingId::none, name_use::web},  // ISO-8859-5
    {"arabic", EncodingId::none, name_use::web},  // ISO-8859-6
    {"asmo-708", EncodingId::none, name_use::web},  // ISO-8859-6
    {"csiso88596e", EncodingId::none, name_use::web},  // ISO-8859-6
    {"csiso88596i", EncodingId::none, name_use::web},  // ISO-8859-6
    {"csisolatinarabic", EncodingId::none, name_use::web},  // ISO-8859-6
    {"ecma-114", EncodingId::none, name_use::web},  // ISO-8859-6
    {"iso-8859-6", EncodingId::none, name_use::web},  // ISO-8859-6
    {"iso-8859-6-e", EncodingId::none, name_use::web},  // ISO-8859-6
    {"iso-8859-6-i", EncodingId::none, name_use::web},  // ISO-8859-6
    {"iso-ir-127", EncodingId::none, name_use::web},  // ISO-8859-6
    {"iso8859-6", EncodingId::none, name_use::web},  // ISO-8859-6
    {"iso88596", EncodingId::none, name_use::web},  // ISO-8859-6
    {"iso_8859-6", EncodingId::none, name_use::web},  // ISO-8859-6
    {"iso_8859-6:1987", EncodingId::none, name_use::web},  // ISO-8859-6
    {"csisolatingreek", EncodingId::none, name_use::web},  // ISO-8859-7
    {"ecma-118", EncodingId::none, name_use::web},  // ISO-8859-7
    {"elot_928", EncodingId::none, name_use::web},  // ISO-8859-7
    {"greek", EncodingId::none, name_use::web},  // ISO-8859-7
    {"greek8", EncodingId::none, name_use::web},  // ISO-8859-7
    {"iso-8859-7", EncodingId::none, name_use::web},  // ISO-8859-7
    {"iso-ir-126", EncodingId::none, name_use::web},  // ISO-8859-7
    {"iso8859-7", EncodingId::none, name_use::web},  // ISO-8859-7
    {"iso88597", EncodingId::none, name_use::web},  // ISO-8859-7
    {"iso_8859-7", EncodingId::none, name_use::web},  // ISO-8859-7
    {"iso_8859-7:1987", EncodingId::none, name_use::web},  // ISO-8859-7
    {"sun_eu_greek", EncodingId::none, name_use::web},  // ISO-8859-7
    {"csiso88598e", EncodingId::none, name_use::web},  // ISO-8859-8
    {"csisolatinhebrew", EncodingId::none, name_use::web},  // ISO-8859-8
    {"hebrew", EncodingId::none, name_use::web},  // ISO-8859-8
    {"iso-8859-8", EncodingId::none, name_use::web},  // ISO-8859-8
    {"iso-8859-8-e", EncodingId::none, name_use::web},  // ISO-8859-8
    {"iso-ir-138", EncodingId::none, name_use::web},  // ISO-8859-8
    {"iso8859-8", EncodingId::none, name_use::web},  // ISO-8859-8
    {"iso88598", EncodingId::none, name_use::web},  // ISO-8859-8
    {"iso_8859-8", EncodingId::none, name_use::web},  // ISO-8859-8
    {"iso_8859-8:1988", EncodingId::none, name_use::web},  // ISO-8859-8
    {"visual", EncodingId::none, name_use::web},  // ISO-8859-8
    {"csiso88598i", EncodingId::none, name_use::web},  // ISO-8859-8-I
    {"iso-8859-8-i", EncodingId::none, name_use::web},  // ISO-8859-8-I
    {"logical", EncodingId::none, name_use::web},  // ISO-8859-8-I
    {"csisolatin6", EncodingId::none, name_use::web},  // ISO-8859-10
    {"iso-8859-10", EncodingId::none, name_use::web},  // ISO-8859-10
    {"iso-ir-157", EncodingId::none, name_use::web},  // ISO-8859-10
    {"iso8859-10", EncodingId::none, name_use::web},  // ISO-8859-10
    {"iso885910", EncodingId::none, name_use::web},  // ISO-8859-10
    {"l6", EncodingId::none, name_use::web},  // ISO-8859-10
    {"latin6", EncodingId::none, name_use::web},  // ISO-8859-10
    {"iso-8859-13", EncodingId::none, name_use::web},  // ISO-8859-13
    {"iso8859-13", EncodingId::none, name_use::web},  // ISO-8859-13
    {"iso885913", EncodingId::none, name_use::web},  // ISO-8859-13
    {"iso-8859-14", EncodingId::none, name_use::web},  // ISO-8859-14
    {"iso8859-14", EncodingId::none, name_use::web},  // ISO-8859-14
    {"iso885914", EncodingId::none, name_use::web},  // ISO-8859-14
    {"csisolatin9", EncodingId::none, name_use::web},  // ISO-8859-15
    {"iso-8859-15", EncodingId::none, name_use::web},  // ISO-8859-15
    {"iso8859-15", EncodingId::none, name_use::web},  // ISO-8859-15
    {"iso885915", EncodingId::none, name_use::web},  // ISO-8859-15
    {"iso_8859-15", EncodingId::none, name_use::web},  // ISO-8859-15
    {"l9", EncodingId::none, name_use::web},  // ISO-8859-15
    {"iso-8859-16", EncodingId::none, name_use::web},  // ISO-8859-16
    {"cskoi8r", EncodingId::none, name_use::web},  // KOI8-R
    {"koi", EncodingId::none, name_use::web},  // KOI8-R
    {"koi8", EncodingId::none, name_use::web},  // KOI8-R
    {"koi8-r", EncodingId::none, name_use::web},  // KOI8-R
    {"koi8_r", EncodingId::none, name_use::web},  // KOI8-R
    {"koi8-ru", EncodingId::none, name_use::web},  // KOI8-U
    {"koi8-u", EncodingId::none, name_use::web},  // KOI8-U
    {"csmacintosh", EncodingId::none, name_use::web},  // macintosh
    {"mac", EncodingId::none, name_use::web},  // macintosh
    {"macintosh", EncodingId::none, name_use::web},  // macintosh
    {"x-mac-roman", EncodingId::none, name_use::web},  // macintosh
    {"dos-874", EncodingId::none, name_use::web},  // windows-874
    {"iso-8859-11", EncodingId::none, name_use::web},  // windows-874
    {"iso8859-11", EncodingId::none, name_use::web},  // windows-874
    {"iso885911", EncodingId::none, name_use::web},  // windows-874
    {"tis-620", EncodingId::none, name_use::web},  // windows-874
    {"windows-874", EncodingId::none, name_use::web},  // windows-874
    {"cp1251", EncodingId::none, name_use::web},  // windows-1251
    {"windows-1251", EncodingId::none, name_use::web},  // windows-1251
    {"x-cp1251", EncodingId::none, name_use::web},  // windows-1251
    {"cp1253", EncodingId::none, name_use::web},  // windows-1253
    {"windows-1253", EncodingId::none, name_use::web},  // windows-1253
    {"x-cp1253", EncodingId::none, name_use::web},  // windows-1253
    {"cp1254", EncodingId::none, name_use::web},  // windows-1254
    {"csisolatin5", EncodingId::none, name_use::web},  // windows-1254
    {"iso-8859-9", EncodingId::none, name_use::web},  // windows-1254
    {"iso-ir-148", EncodingId::none, name_use::web},  // windows-1254
    {"iso8859-9", EncodingId::none, name_use::web},  // windows-1254
    {"iso88599", EncodingId::none, name_use::web},  // windows-1254
    {"iso_8859-9", EncodingId::none, name_use::web},  // windows-1254
    {"iso_8859-9:1989", EncodingId::none, name_use::web},  // windows-1254
    {"l5", EncodingId::none, name_use::web},  // windows-1254
    {"latin5", EncodingId::none, name_use::web},  // windows-1254
    {"windows-1254", EncodingId::none, name_use::web},  // windows-1254
    {"x-cp1254", EncodingId::none, name_use::web},  // windows-1254
    {"cp1255", EncodingId::none, name_use::web},  // windows-1255
    {"windows-1255", EncodingId::none, name_use::web},  // windows-1255
    {"x-cp1255", EncodingId::none, name_use::web},  // windows-1255
    {"cp1256", EncodingId::none, name_use::web},  // windows-1256
    {"windows-1256", EncodingId::none, name_use::web},  // windows-1256
    {"x-cp1256", EncodingId::none, name_use::web},  // windows-1256
    {"cp1257", EncodingId::none, name_use::web},  // windows-1257
    {"windows-1257", EncodingId::none, name_use::web},  // windows-1257
    {"x-cp1257", EncodingId::none, name_use::web},  // windows-1257
    {"cp1258", EncodingId::none, name_use::web},  // windows-1258
    {"windows-1258", EncodingId::none, name_use::web},  // windows-1258
    {"x-cp1258", EncodingId::none, name_use::web},  // windows-1258
    {"x-mac-cyrillic", EncodingId::none, name_use::web},  // x-mac-cyrillic
    {"x-mac-ukrainian", EncodingId::none, name_use::web},  // x-mac-cyrillic
    {"chinese", EncodingId::none, name_use::web},  // GBK
    {"csgb2312", EncodingId::none, name_use::web},  // GBK
    {"csiso58gb231280", EncodingId::none, name_use::web},  // GBK
    {"gb2312", EncodingId::none, name_use::web},  // GBK
    {"gb_2312", EncodingId::none, name_use::web},  // GBK
    {"gb_2312-80", EncodingId::none, name_use::web},  // GBK
    {"gbk", EncodingId::none, name_use::web},  // GBK
    {"iso-ir-58", EncodingId::none, name_use::web},  // GBK
    {"x-gbk", EncodingId::none, name_use::web},  // GBK
    {"gb18030", EncodingId::none, name_use::web},  // gb18030
    {"big5", EncodingId::none, name_use::web},  // Big5
    {"big5-hkscs", EncodingId::none, name_use::web},  // Big5
    {"cn-big5", EncodingId::none, name_use::web},  // Big5
    {"csbig5", EncodingId::none, name_use::web},  // Big5
    {"x-x-big5", EncodingId::none, name_use::web},  // Big5
    {"cseucpkdfmtjapanese", EncodingId::none, name_use::web},  // EUC-JP
    {"euc-jp", EncodingId::none, name_use::web},  // EUC-JP
    {"x-euc-jp", EncodingId::none, name_use::web},  // EUC-JP
    {"csiso2022jp", EncodingId::none, name_use::web},  // ISO-2022-JP
    {"iso-2022-jp", EncodingId::none, name_use::web},  // ISO-2022-JP
    {"csshiftjis", EncodingId::none, name_use::web},  // Shift_JIS
    {"ms932", EncodingId::none, name_use::web},  // Shift_JIS
    {"ms_kanji", EncodingId::none, name_use::web},  // Shift_JIS
    {"shift-jis", EncodingId::none, name_use::web},  // Shift_JIS
    {"shift_jis", EncodingId::none, name_use::web},  // Shift_JIS
    {"sjis", EncodingId::none, name_use::web},  // Shift_JIS
    {"windows-31j", EncodingId::none, name_use::web},  // Shift_JIS
    {"x-sjis", EncodingId::none, name_use::web},  // Shift_JIS
    {"cseuckr", EncodingId::none, name_use::web},  // EUC-KR
    {"csksc56011987", EncodingId::none, name_use::web},  // EUC-KR
    {"euc-kr", EncodingId::none, name_use::web},  // EUC-KR
    {"iso-ir-149", EncodingId::none, name_use::web},  // EUC-KR
    {"korean", EncodingId::none, name_use::web},  // EUC-KR
    {"ks_c_5601-1987", EncodingId::none, name_use::web},  // EUC-KR
    {"ks_c_5601-1989", EncodingId::none, name_use::web},  // EUC-KR
    {"ksc5601", EncodingId::none, name_use::web},  // EUC-KR
    {"ksc_5601", EncodingId::none, name_use::web},  // EUC-KR
    {"windows-949", EncodingId::none, name_use::web},  // EUC-KR
    {"csiso2022kr", EncodingId::none, name_use::web},  // replacement
    {"hz-gb-2312", EncodingId::none, name_use::web},  // replacement
    {"iso-2022-cn", EncodingId::none, name_use::web},  // replacement
    {"iso-2022-cn-ext", EncodingId::none, name_use::web},  // replacement
    {"iso-2022-kr", EncodingId::none, name_use::web},  // replacement
    {"replacement", EncodingId::none, name_use::web},  // replacement
}};

// The names taken as a web name, ASCII letters folded, in order; and the row of each.
inline constexpr std::array<std::string_view, 236> web_labels{
    "852", "866", "ansi_x3.4-1968", "arabic", "ascii", "asmo-708", "big5", "big5-hkscs", "chinese", "cn-big5",
    "cp1250", "cp1251", "cp1252", "cp1253", "cp1254", "cp1255", "cp1256", "cp1257", "cp1258", "cp819", "cp852",
    "cp866", "csbig5", "cseuckr", "cseucpkdfmtjapanese", "csgb2312", "csibm866", "csiso2022jp", "csiso2022kr",
    "csiso58gb231280", "csiso88596e", "csiso88596i", "csiso88598e", "csiso88598i", "csisolatin1", "csisolatin2",
    "csisolatin3", "csisolatin4", "csisolatin5", "csisolatin6", "csisolatin9", "csisolatinarabic",
    "csisolatincyrillic", "csisolatingreek", "csisolatinhebrew", "cskoi8r", "csksc56011987", "csmacintosh",
    "csshiftjis", "csunicode", "cyrillic", "dos-874", "ecma-114", "ecma-118", "elot_928", "euc-jp", "euc-kr",
    "gb18030", "gb2312", "gb_2312", "gb_2312-80", "gbk", "greek", "greek8", "hebrew", "hz-gb-2312", "ibm819",
    "ibm852", "ibm866", "iso-10646-ucs-2", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-jp", "iso-2022-kr",
    "iso-8859-1", "iso-8859-10", "iso-8859-11", "iso-8859-13", "iso-8859-14", "iso-8859-15", "iso-8859-16",
    "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i",
    "iso-8859-7", "iso-8859-8", "iso-8859-8-e", "iso-8859-8-i", "iso-8859-9", "iso-ir-100", "iso-ir-101",
    "iso-ir-109", "iso-ir-110", "iso-ir-126", "iso-ir-127", "iso-ir-138", "iso-ir-144", "iso-ir-148", "iso-ir-149",
    "iso-ir-157", "iso-ir-58", "iso8859-1", "iso8859-10", "iso8859-11", "iso8859-13", "iso8859-14", "iso8859-15",
    "iso8859-2", "iso8859-3", "iso8859-4", "iso8859-5", "iso8859-6", "iso8859-7", "iso8859-8", "iso8859-9",
    "iso88591", "iso885910", "iso885911", "iso885913", "iso885914", "iso885915", "iso88592", "iso88593", "iso88594",
    "iso88595", "iso88596", "iso88597", "iso88598", "iso88599", "iso_8859-1", "iso_8859-15", "iso_8859-1:1987",
    "iso_8859-2", "iso_8859-2:1987", "iso_8859-3", "iso_8859-3:1988", "iso_8859-4", "iso_8859-4:1988", "iso_8859-5",
    "iso_8859-5:1988", "iso_8859-6", "iso_8859-6:1987", "iso_8859-7", "iso_8859-7:1987", "iso_8859-8",
    "iso_8859-8:1988", "iso_8859-9", "iso_8859-9:1989", "keybcs2", "koi", "koi8", "koi8-cs", "koi8-r", "koi8-ru",
    "koi8-u", "koi8_r", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "ksc_5601", "l1", "l2", "l3", "l4",
    "l5", "l6", "l9", "latin1", "latin2", "latin3", "latin4", "latin5", "latin6", "logical", "mac",
    "maccentraleurope", "macintosh", "ms932", "ms_kanji", "replacement", "shift-jis", "shift_jis", "sjis",
    "sun_eu_greek", "tis-620", "ucs-2", "unicode", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
    "unicodefeff", "unicodefffe", "us-ascii", "utf-16", "utf-16be", "utf-16le", "utf-8", "utf8", "visual",
    "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256",
    "windows-1257", "windows-1258", "windows-31j", "windows-874", "windows-949", "x-cp1250", "x-cp1251", "x-cp1252",
    "x-cp1253", "x-cp1254", "x-cp1255", "x-cp1256", "x-cp1257", "x-cp1258", "x-euc-jp", "x-gbk", "x-mac-ce",
    "x-mac-centraleurroman", "x-mac-cyrillic", "x-mac-roman", "x-mac-ukrainian", "x-sjis", "x-unicode20utf8",
    "x-user-defined", "x-x-big5",
};
// Runs parallel to web_labels: entry i is the position in encoding_names of the name at i, so both
// arrays must keep the same length and order. "ascii" stands at 4, entry 4 is 91, and row 91 gives
// windows-1252. The names are in plain byte order of their lower-case form, which a binary search
// needs: "iso_8859-15" precedes "iso_8859-1:1987" because '5' is below ':'. A name must be folded
// to lower case before it is compared. Positions reach 291, too large for eight bits. A found row
// may hold none, as "koi8" does, which differs from a name not found.
inline constexpr std::array<std::uint16_t, 236> web_label_rows{
    66, 109, 90, 139, 91, 140, 258, 259, 248, 260, 13, 216, 92, 219, 222, 234,
    237, 240, 243, 93, 19, 110, 261, 276, 263, 249, 111, 266, 286, 250, 141, 142,
    165, 176, 94, 53, 113, 122, 223, 179, 192, 143, 131, 153, 166, 199, 277, 206,
    268, 75, 132, 210, 144, 154, 155, 264, 278, 257, 251, 252, 253, 254, 156, 157,
    167, 287, 95, 68, 112, 76, 288, 289, 267, 290, 96, 180, 211, 186, 189, 193,
    198, 8, 114, 123, 133, 145, 146, 147, 158, 168, 169, 177, 224, 97, 55, 115,
    124, 159, 148, 170, 134, 225, 279, 181, 255, 98, 182, 212, 187, 190, 194, 56,
    116, 125, 135, 149, 160, 171, 226, 99, 183, 213, 188, 191, 195, 57, 117, 126,
    136, 150, 161, 172, 227, 100, 196, 101, 58, 59, 118, 119, 127, 128, 137, 138,
    151, 152, 162, 163, 173, 174, 228, 229, 16, 200, 201, 22, 202, 204, 205, 203,
    280, 281, 282, 283, 284, 102, 60, 120, 129, 230, 184, 197, 103, 61, 121, 130,
    231, 185, 178, 207, 72, 208, 269, 270, 291, 271, 272, 273, 164, 214, 79, 80,
    81, 82, 83, 84, 85, 105, 86, 87, 88, 25, 26, 175, 64, 217, 106, 220,
    232, 235, 238, 241, 244, 274, 215, 285, 65, 218, 107, 221, 233, 236, 239, 242,
    245, 265, 256, 73, 74, 246, 209, 247, 275, 89, 108, 262,
};

// The names taken as a setting name, ASCII letters folded, in order; and the row of each.
inline constexpr std::array<std::string_view, 82> setting_names{
    "852", "88591", "88592", "8859_1", "8859_2", "ansi_x3.4", "ansi_x3.4-1968", "ansi_x3.4-1986", "asc", "ascii",
    "cp1250", "cp1252", "cp1282", "cp367", "cp819", "cp852", "cp912", "csascii", "csisolatin1", "csisolatin2",
    "cspcp852", "ibm367", "ibm819", "ibm852", "ibm912", "il2", "iso-10646/utf-8", "iso-10646/utf8", "iso-8859-1",
    "iso-8859-2", "iso-ir-100", "iso-ir-101", "iso-ir-6", "iso-latin-1", "iso-latin-2", "iso646-us", "iso8859-1",
    "iso8859-2", "iso88591", "iso88592", "iso_646.irv:1991", "iso_8859-1", "iso_8859-1:1987", "iso_8859-2",
    "iso_8859-2:1987", "isolatin1", "isolatin2", "kam", "kamenici", "keybcs2", "koi8-cs", "koi8cs", "l1", "l2",
    "latin1", "latin2", "mac", "mac-centraleurope", "maccentraleurope", "ms-ansi", "ms-ee", "osf00010001",
    "osf00010002", "osf00010020", "osf10020354", "pclatin2", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
    "us", "us-ascii", "utf-8", "utf8", "win", "windows", "windows-1250", "windows-1252", "x-cp1250", "x-cp1252",
    "x-mac-ce", "x-mac-centraleurroman", "x-unicode20utf8",
};
// Pairs with setting_names as the web arrays pair with each other, but leads to other rows for
// some of the same names. "ascii" stands at 9, entry 9 is 0, and row 0 is ASCII, where the web
// array leads to windows-1252; "mac" leads to row 23, the Mac encoding, where the web's row has
// none. "latin2" gives row 61, ISO-8859-2, although the registry's "Latin2" in row 17 is CP852;
// that row is not a setting, so it is absent here. Every row reached from here has a real
// encoding, never none.
inline constexpr std::array<std::uint16_t, 82> setting_name_rows{
    66, 5, 9, 39, 51, 27, 28, 29, 1, 0, 13, 92, 70, 30, 40, 19,
    52, 31, 41, 53, 67, 32, 42, 68, 54, 10, 77, 78, 4, 8, 43, 55,
    33, 3, 7, 34, 44, 56, 45, 57, 35, 46, 47, 58, 59, 2, 6, 15,
    14, 16, 22, 21, 48, 60, 49, 61, 23, 71, 72, 104, 63, 50, 62, 36,
    69, 18, 81, 82, 83, 37, 38, 25, 26, 11, 12, 64, 106, 65, 107, 73,
    74, 89,
};
