#!/usr/bin/env python3
"""Writes a CP1250 HTML document of Czech prose for the benchmarks.

    czech_document.py [--sparse] SIZE_BYTES OUTPUT

The prose is ordinary Czech, about one accented letter in ten bytes, wrapped
into lines of about 100 bytes and paragraphs of a few lines. With --sparse,
nine accented letters in ten lose their accents, leaving about one in a
hundred bytes, as in a page that is mostly markup. The same seed always gives
the same document. It holds no directive and no placeholder, so that the
gateway's body, tr's and iconv's outputs must be the same bytes.
"""
import random
import sys
import unicodedata

SENTENCES = [
    "Ráno jsme vyšli z nádraží a pomalu šli podél řeky až k mostu.",
    "Babička nám vždycky vyprávěla, jak se v zimě jezdilo na saních do města.",
    "V knihovně na náměstí půjčují knihy, časopisy i staré mapy okolních vesnic.",
    "Kdo chce dojet vlakem do Brna, musí v Kolíně přestoupit na rychlík.",
    "Letošní léto bylo teplé, a tak se na zahradě urodilo hodně rajčat a okurek.",
    "Učitelka požádala děti, aby si do pondělí přečetly první kapitolu.",
    "Na kopci za vesnicí stojí kostel, jehož věž je vidět z dálky.",
    "Obchod s potravinami je otevřený od sedmi ráno do osmi večer.",
    "Při procházce lesem jsme potkali srnu, která se ani trochu nebála.",
    "Dědeček opravoval hodiny a v dílně měl stovky drobných součástek.",
    "Zítra bude podle předpovědi pršet, proto si vezměte deštník a kabát.",
    "Město leží v údolí mezi dvěma pahorky a protéká jím malá říčka.",
    "Večer jsme seděli u ohně, zpívali písničky a opékali buřty.",
    "Ve škole se učíme česky, anglicky a trochu také německy.",
    "Pan Novák pracuje jako lékař v nemocnici na druhém konci města.",
    "Na trhu prodávali čerstvé pečivo, med, sýry a domácí uzeniny.",
    "Žáci museli napsat slohovou práci o tom, co dělali o prázdninách.",
    "Sousedé si postavili nový dům se zahradou a velkým bazénem.",
    "Autobus do Ostravy odjíždí každou hodinu z hlavního nádraží.",
    "Maminka upekla koláče s povidly, tvarohem a mákem.",
    "V muzeu je výstava o historii řemesel v našem kraji.",
    "Když jsme přišli domů, čekala na nás teplá polévka a chleba.",
    "Horolezci vystoupili na vrchol ještě před polednem.",
    "Čtenáři si mohou knihy vrátit i do schránky u vchodu.",
    "Oslava narozenin se konala v hospodě U Zlatého lva.",
    "Silnice byla po bouřce zavřená, protože přes ni spadl strom.",
    "Děti si hrály na louce a pouštěly draka, dokud nezačalo foukat.",
    "Ředitel podniku oznámil, že se bude stavět nová hala.",
    "Při vaření je důležité dodržet přesný čas a správnou teplotu.",
    "Kočka spala na okně a vyhřívala se na slunci celé odpoledne.",
    "Slovenská kuchyňa je známa bryndzovými haluškami a kapustnicou.",
    "V Bratislave sme sa prechádzali po nábreží Dunaja až do večera.",
]


def paragraph_lines(rng):
    """One paragraph of a few lines of at most 110 bytes each."""
    words = " ".join(rng.choice(SENTENCES) for _ in range(rng.randint(3, 7))).split()
    lines, line = [], "<p>" + words[0]
    for word in words[1:]:
        if len(line) + 1 + len(word) > 110:
            lines.append(line)
            line = word
        else:
            line += " " + word
    lines.append(line + "</p>")
    return lines


def thinned(line, rng):
    """The line with nine accented letters in ten written without the accent."""
    def plain(ch):
        return "".join(c for c in unicodedata.normalize("NFD", ch) if not unicodedata.combining(c))
    return "".join(ch if ch.isascii() or rng.random() < 0.1 else plain(ch) for ch in line)


def main():
    args = sys.argv[1:]
    sparse = args[:1] == ["--sparse"]
    if sparse:
        args = args[1:]
    size, output = int(args[0]), args[1]
    rng = random.Random(1250)
    head = ("<html>\n<head>\n<title>Zkušební dokument</title>\n</head>\n<body>\n"
            "<h1>Zkušební dokument pro měření rychlosti</h1>\n")
    tail = "</body>\n</html>\n"
    # A block of about a mebibyte of distinct paragraphs, repeated up to the size.
    block = []
    length = 0
    while length < min(size, 1 << 20):
        for line in paragraph_lines(rng):
            if sparse:
                line = thinned(line, rng)
            encoded = (line + "\n").encode("cp1250")
            block.append(encoded)
            length += len(encoded)
    body_room = size - len(head.encode("cp1250")) - len(tail)
    with open(output, "wb") as out:
        out.write(head.encode("cp1250"))
        written = 0
        while written < body_room:
            for line in block:
                if written + len(line) > body_room:
                    break
                out.write(line)
                written += len(line)
            else:
                continue
            break
        out.write(tail.encode("cp1250"))


if __name__ == "__main__":
    main()
