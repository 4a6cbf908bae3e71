"""Writes mutants of the committed WebM fixtures: /usr/bin/python3 mutate.py OUTDIR COUNT [SEED]

Each mutant is one fixture with one damage, chosen by the seed: bytes
flipped in a run, a run zeroed, the file cut, a run repeated, or one EBML
size field edited (a header that claims more or less than it holds). The
damage is named in the file name so that a finding says what was done."""
import os
import random
import sys

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")
LARGEST = 400_000  # small fixtures only: a campaign plays thousands


def fixtures():
    names = [n for n in sorted(os.listdir(DATA)) if n.endswith(".webm")]
    return [n for n in names if os.path.getsize(os.path.join(DATA, n)) <= LARGEST]


def mutate(data, rng):
    n = len(data)
    kind = rng.choice(["flip", "zero", "cut", "repeat", "size"])
    at = rng.randrange(n)
    run = rng.choice([1, 4, 64, 4096])
    out = bytearray(data)
    if kind == "flip":
        for i in range(at, min(n, at + run)):
            out[i] ^= rng.randrange(1, 256)
    elif kind == "zero":
        out[at:at + run] = bytes(len(out[at:at + run]))
    elif kind == "cut":
        out = out[:at]
    elif kind == "repeat":
        out[at:at] = out[at:at + run]
    else:
        # An EBML size byte with its length marker (1xxxxxxx) set to another value.
        starts = [i for i in range(min(n, 4096) if rng.random() < 0.5 else n) if out[i] & 0x80]
        i = rng.choice(starts) if starts else at
        out[i] = 0x80 | rng.randrange(128)
    return kind, at, bytes(out)


def main(outdir, count, seed):
    rng = random.Random(seed)
    os.makedirs(outdir, exist_ok=True)
    names = fixtures()
    for k in range(count):
        name = rng.choice(names)
        with open(os.path.join(DATA, name), "rb") as f:
            kind, at, data = mutate(f.read(), rng)
        with open(os.path.join(outdir, f"{k:05d}-{name[:-5]}-{kind}-{at}.webm"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 1)
