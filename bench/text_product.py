#!/usr/bin/env python3
"""Writes the text-like product of bench/publish: the same bytes on every machine.

Usage: text_product.py PATH BYTES

Made-up words of common English syllables; the syllables, the words and the phrases they make are
drawn by rank (Zipf), with punctuation and line ends. After each 2 to 12 MiB of text come 32 KiB
to 1 MiB of random bytes, as the packed or encrypted parts of a data file.
"""
import array
import random
import sys

SEED = 20
WORDS = 8000
PHRASES = 20000
SYLLABLES = (
    "the ing er an re on at en nd ti es or te of ed is it al ar st to nt ng se ha as ou io le ve co "
    "me de hi ri ro ic ne ea ra ce li ch ll be ma si om ur ca el ta la ns ge ly ei os no pe do su pa "
    "ec ac ot di ol tr sh pr ai wh mo et ho il ct ss ow un lo ad ut ee wa pl fo mi ni ie ia tu").split()
ENDS = [" "] * 14 + [", ", ". ", ".\n", "\n", "; ", ": "]
PIECE = 1 << 20  # text is joined and written up to a piece at a time
PIECE_PHRASES = 1 << 16  # phrases drawn for a piece: about a piece of text
TEXT_RUN = (2 << 20, 12 << 20)
STRETCH = (32 << 10, 1 << 20)


def by_rank(n):
    """65536 entries: a uniform 16-bit number picks rank r with a weight of 1 / (r + 1)."""
    weight = [1 / (r + 1) for r in range(n)]
    scale = 65536 / sum(weight)
    table, below, r = [], 0.0, 0
    for i in range(65536):
        while r < n - 1 and below + weight[r] * scale < i + 0.5:
            below += weight[r] * scale
            r += 1
        table.append(r)
    return table


def phrase_table(rng):
    """65536 phrases, each as often as its rank says: a uniform 16-bit number picks one."""
    syllable_rank = by_rank(len(SYLLABLES))
    words = set()
    while len(words) < WORDS:
        words.add("".join(SYLLABLES[syllable_rank[rng.randrange(65536)]]
                          for _ in range(rng.choice((1, 1, 2, 2, 2, 3, 3, 4)))))
    words = sorted(words)
    rng.shuffle(words)
    word_rank = by_rank(len(words))
    phrases = []
    for _ in range(PHRASES):
        phrase = ""
        for _ in range(rng.randrange(1, 6)):
            word = words[word_rank[rng.randrange(65536)]]
            phrase += (word.capitalize() if rng.random() < 0.05 else word) + rng.choice(ENDS)
        phrases.append(phrase.encode())
    return [phrases[r] for r in by_rank(len(phrases))]


def main():
    path, want = sys.argv[1], int(sys.argv[2])
    rng = random.Random(SEED)
    table = phrase_table(rng)
    written = 0
    with open(path, "wb") as out:
        while written < want:
            text = min(rng.randrange(*TEXT_RUN), want - written)
            while text > 0:
                numbers = array.array("H", rng.randbytes(2 * PIECE_PHRASES))
                piece = b"".join(map(table.__getitem__, numbers))[:min(text, PIECE)]
                out.write(piece)
                written += len(piece)
                text -= len(piece)
            stretch = min(rng.randrange(*STRETCH), want - written)
            out.write(rng.randbytes(stretch))
            written += stretch


if __name__ == "__main__":
    main()
