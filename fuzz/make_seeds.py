#!/usr/bin/env python3
"""Writes the seed corpora in corpus/<target>/. Run it from anywhere; the
seeds are committed, so this is only needed to change them."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# splitter: capacity byte, separator count byte, the separators, the text.
def splitter(name, capacity, separators, text):
    write("splitter", name, bytes([capacity - 1, len(separators)]) + separators + text)


splitter("quoted", 100, b" \t\n\r", b'a "b c" d\n')
splitter("unclosed", 100, b" \t\n\r", b'box "alias\n')
splitter("adjacent", 10, b" \t", b'"ab"cd ab"cd ""x" ""')
splitter("exact", 10, b" \t", b"1 2 3 4 5 6 7 8 9 10")
splitter("over", 10, b" \t", b"1 2 3 4 5 6 7 8 9 10 ")
splitter("quote-separator", 3, b'"; ', b'a;b"c d;;"e f" g')
splitter("empty", 1, b"", b"")


class Tail:
    """The integers FuzzedDataProvider takes from the back of the input, in
    the order the fuzzer asks for them."""

    def __init__(self):
        self.parts = []

    def value(self, low, high, v):
        span, size = high - low, 0
        while size < 8 and span >> (8 * size) > 0:
            size += 1
        self.parts.append((v - low).to_bytes(size, "little") if size else b"")
        return self

    def bytes(self):
        return b"".join(reversed(self.parts))


# loader: the definitions file, then the store's state and the faults.
def loader(name, text, mode=3, major=1, minor=5, count=0, form=0, slots=0, failing=None,
           chunk=70000):
    t = Tail()
    t.value(0, 9, mode).value(-30000000000, 30000000000, major)
    t.value(-200, 30000000000, minor).value(-3, 300, count).value(0, 255, form)
    t.value(0, 100, slots).value(0, 255, 1 if failing is not None else 0)
    if failing is not None:
        t.value(0, 2**64 - 1, failing)
    t.value(1, 70000, chunk)
    write("loader", name, text + t.bytes())


good = (b"shop1 - - sales\nshop2 jsmith - sales2 info\nshop3 - secret sales3\n"
        b'shop4 jd pw "help desk" x\n\nAbcdefgh u p a8\n')
bad = (b"box u pw\nabcdefghi - - a\naAbox - - b\na.b-c u pw c\none - - Sales\n"
       b"two - - sales\nthree - - x y x\nfour - - y\n   \t\n")
loader("good", good, count=3, slots=3)
loader("bad", bad, count=5, slots=6, chunk=7)
loader("fail", good, count=2, slots=2, failing=0b1010)
loader("crlf", b"s1 u p a1\r\ns2 u \"p w\" a2\r\nz1 u p a3\x1ajunk\n", form=2 | 16)
loader("long", b"x" * 1100 + b" u p a\nok u p b\n", count=1)
loader("many", b"box - - " + b" ".join(b"a%d" % i for i in range(97)) + b"\nlast u p a\n")
loader("unclosed", b'box u "secret\nbox2 u p "alias\n', form=4 | 32 | 64)
loader("missing", good, mode=0)
loader("binary-type", good, mode=1)
loader("header-limit", good, mode=2)
loader("big-version", good, major=99999999999, minor=-7, count=4, slots=8, form=1 | 8)
loader("slot-fields", b'box1 - - sales,info\nbox2 j,smith pw x\nbox3 u "p, w" "a b"\n'
       b'box4 - - "t\there" y\na1 - - al\x00pha beta\nbox5 u "pa,ss word" z\n', count=2, slots=2)
