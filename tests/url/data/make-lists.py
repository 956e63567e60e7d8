#!/usr/bin/env python3
"""Writes the benchmark lists of this folder (see README.md). Same output for the same machine:
the file list samples the sorted paths of the files under /usr, the others come from a seeded
generator and do not depend on the machine.

    python3 tests/url/data/make-lists.py [folder]   # default: this script's folder
"""

import os
import random
import sys

# Bytes a path segment keeps as they are (RFC 3986 pchar without "%"); the rest is written as %XX,
# as module loaders and file managers write file URLs. GLib's strict parser and ours both take it.
PCHAR = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/")


def encode(data, keep=PCHAR):
    if isinstance(data, str):
        data = data.encode()
    return "".join(chr(b) if b in keep else "%%%02X" % b for b in data)


def file_list():
    paths = []
    for root, dirs, files in os.walk(b"/usr"):
        dirs.sort()
        for name in files:
            paths.append(os.path.join(root, name))
    paths.sort()
    plain = paths[::30]
    # Paths with bytes that need encoding are rare; take more of them.
    unusual = [p for p in paths if any(b not in PCHAR for b in p)][::3]
    return ["file://" + encode(p) for p in sorted(set(plain + unusual))]


WORDS = ("alpha beta gamma delta app api assets build cache config core data dist docs edge "
         "files graph home image index lib main media module net node open page path public "
         "query render repo search server src static store test tools user util view web "
         "widget work").split()
TLDS = ["com", "org", "net", "io", "dev", "de", "fr", "co.uk", "example"]


def words(rng, low, high, sep):
    return sep.join(rng.choice(WORDS) for _ in range(rng.randint(low, high)))


def domain(rng):
    return words(rng, 1, 3, ".") + "." + rng.choice(TLDS)


def path(rng, low=1, high=5):
    return "/" + words(rng, low, high, "/")


def query(rng):
    pairs = ["%s=%s" % (rng.choice(WORDS), rng.choice(WORDS + ["1", "42", "true", "en-US"]))
             for _ in range(rng.randint(1, 4))]
    return "?" + "&".join(pairs)


NODE_MODULES = ("assert buffer child_process crypto dns events fs fs/promises http https net os "
                "path path/posix process querystring readline stream stream/web string_decoder "
                "test timers tls url util worker_threads zlib").split()
BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def other_schemes(rng, count):
    def node():
        return "node:" + rng.choice(NODE_MODULES)

    def git_ssh():
        tag = "#v%d.%d.%d" % (rng.randint(0, 9), rng.randint(0, 20), rng.randint(0, 9))
        return "git+ssh://git@%s/%s/%s.git%s" % (
            rng.choice(["github.com", "gitlab.com", "bitbucket.org", "git.example.org"]),
            rng.choice(WORDS), words(rng, 1, 2, "-"), tag if rng.random() < 0.4 else "")

    def mailto():
        address = "%s.%s@%s" % (rng.choice(WORDS), rng.choice(WORDS), domain(rng))
        if rng.random() < 0.5:
            address += "?subject=" + encode(words(rng, 2, 5, " "), PCHAR - set(b"&="))
        return "mailto:" + address

    def data():
        kind = rng.random()
        if kind < 0.4:
            body = "".join(rng.choice(BASE64) for _ in range(rng.randint(16, 200)))
            return "data:%s;base64,%s" % (rng.choice(["image/png", "image/gif", "font/woff2",
                                                       "application/octet-stream"]), body)
        if kind < 0.7:
            return "data:text/plain;charset=utf-8," + encode(words(rng, 2, 12, " "))
        return "data:application/json," + encode('{"%s":%d}' % (rng.choice(WORDS),
                                                                  rng.randint(0, 999)))

    def other():
        return rng.choice([
            lambda: "ssh://git@%s:%d%s" % (domain(rng), rng.randint(1024, 65000), path(rng, 1, 2)),
            lambda: "git://%s%s.git" % (domain(rng), path(rng, 2, 2)),
            lambda: "tel:+1-555-%04d" % rng.randint(0, 9999),
            lambda: "urn:isbn:978-%010d" % rng.randint(0, 10**10 - 1),
            lambda: "vscode://file%s.ts:%d" % (path(rng, 2, 5), rng.randint(1, 900)),
            lambda: "chrome-extension://%s%s.html" % (
                "".join(rng.choice("abcdefghijklmnop") for _ in range(32)), path(rng, 1, 2)),
            lambda: "about:blank",
        ])()

    makers = [node, git_ssh, mailto, data, other]
    return [rng.choice(makers)() for _ in range(count)]


def components(rng, count):
    def userinfo():
        user = rng.choice(WORDS)
        if rng.random() < 0.6:
            user += ":" + encode(rng.choice(WORDS) + rng.choice(["", "#1", " 2", "@x", "!"]),
                                 PCHAR - set(b":@/"))
        return user + "@"

    def ipv4():
        return ".".join(str(rng.randint(0, 255)) for _ in range(4))

    def ipv6():
        groups = ["%x" % rng.randint(0, 0xFFFF) for _ in range(8)]
        form = rng.random()
        if form < 0.3:
            return "[::1]"
        if form < 0.6:
            return "[2001:db8::%s]" % groups[0]
        if form < 0.8:
            return "[%s]" % ":".join(groups)
        return "[fe80::%s:%s:%s]" % tuple(groups[:3])

    def escaped(text):
        # Some bytes escaped that need not be, and some text outside ASCII.
        extra = rng.choice(["", "%20" + rng.choice(WORDS), "%C3%A9t%C3%A9", "%E2%82%AC",
                            "%2F", "%25"])
        return text + extra

    out = []
    for _ in range(count):
        scheme = rng.choice(["http", "https", "https", "ws", "wss", "ftp"])
        host_kind = rng.random()
        host = ipv4() if host_kind < 0.3 else ipv6() if host_kind < 0.55 else domain(rng)
        address = scheme + "://"
        if rng.random() < 0.4:
            address += userinfo()
        address += host
        if rng.random() < 0.6:
            address += ":%d" % rng.choice([80, 443, 21, 3000, 8080, 8443, rng.randint(1, 65535)])
        address += escaped(path(rng, 0, 4)) if rng.random() < 0.9 else "/"
        if rng.random() < 0.7:
            address += escaped(query(rng))
        if rng.random() < 0.5:
            address += "#" + escaped(words(rng, 1, 2, "-"))
        out.append(address)
    return out


# Labels outside ASCII, each with an ASCII label of the same shape to compare it with.
IDN_LABELS = [
    ("bücher", "buecher"), ("münchen", "muenchen"), ("café", "cafe"), ("straße", "strasse"),
    ("español", "espanol"), ("zürich", "zuerich"), ("пример", "primer"), ("испытание", "ispytanie"),
    ("例え", "tatoe"), ("日本語", "nihongo"), ("中文", "zhongwen"), ("한국", "hanguk"),
    ("ελληνικά", "ellinika"), ("मराठी", "marathi"), ("ไทย", "thai"), ("עברית", "ivrit"),
    ("παράδειγμα", "paradeigma"), ("ñandú", "nandu"), ("øl", "oel"), ("köln", "koeln"),
]
IDN_TLDS = [("рф", "rf"), ("中国", "zhongguo"), ("de", "de"), ("com", "com"), ("jp", "jp")]


def idn_pair(rng, count):
    idn, ascii_ = [], []
    for _ in range(count):
        labels = [rng.choice(IDN_LABELS)]
        if rng.random() < 0.4:
            word = rng.choice(WORDS)
            labels.insert(0, (word, word))
        labels.append(rng.choice(IDN_TLDS))
        rest = path(rng, 0, 3) + (query(rng) if rng.random() < 0.4 else "")
        scheme = rng.choice(["http", "https"])
        idn.append("%s://%s%s" % (scheme, ".".join(a for a, _ in labels), rest))
        ascii_.append("%s://%s%s" % (scheme, ".".join(b for _, b in labels), rest))
    return idn, ascii_


def write(folder, name, lines):
    with open(os.path.join(folder, name), "w", encoding="utf-8", newline="\n") as out:
        for line in lines:
            out.write(line + "\n")


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    write(folder, "file.txt", file_list())
    write(folder, "other-schemes.txt", other_schemes(random.Random(1), 3000))
    write(folder, "components.txt", components(random.Random(2), 3000))
    idn, ascii_ = idn_pair(random.Random(3), 2000)
    write(folder, "idn-hosts.txt", idn)
    write(folder, "idn-hosts-ascii.txt", ascii_)


if __name__ == "__main__":
    main()
