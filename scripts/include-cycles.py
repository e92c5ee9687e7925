#!/usr/bin/env python3
"""Include cycles between the files of src/, for scripts/check-layers.sh.

Reads "file included" lines on standard input, paths relative to src/, which
is the working directory. A source file and its header (x.cpp and x.h) are
one unit; a unit's includes are those of both files. Units that include each other in a loop, directly or through
others, form a knot: each knot is printed with the includes that tie it.

  --known "F1 F2"  a knot whose units all lie in one of these folders is
                   printed as known and does not fail (exit 0)
  --floors F       prints the units of folder F by floor instead: floor 1
                   includes no other unit of F, every other floor includes
                   only floors below it
"""
import argparse
import os
import sys
from collections import defaultdict


def unit(path):
    return os.path.splitext(path)[0]


def read_graph(lines):
    """The unit graph: unit -> units it includes, and (unit, unit) -> the
    file includes behind that arrow."""
    arrows = {}
    behind = defaultdict(list)
    for line in lines:
        fields = line.split()
        if len(fields) != 2:
            continue
        file, included = fields
        if not os.path.isfile(included):  # not one of ours
            continue
        a, b = unit(file), unit(included)
        arrows.setdefault(a, set())
        arrows.setdefault(b, set())
        if a != b:
            arrows[a].add(b)
            behind[a, b].append(f"{file} -> {included}")
    return arrows, behind


def knots(arrows):
    """The strongly connected components (Tarjan), each a sorted list."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in arrows[v]:
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(arrows):
        if v not in index:
            visit(v)
    return found


def folder(u):
    return u.split("/", 1)[0]


def check(arrows, behind, known):
    status = 0
    tied = [k for k in knots(arrows) if len(k) > 1]
    for knot in sorted(tied):
        folders = {folder(u) for u in knot}
        allowed = len(folders) == 1 and folders <= known
        label = "known include cycle (to be untied)" if allowed else "include cycle"
        print(f"layering: {label} between {', '.join(knot)}:")
        members = set(knot)
        for a in knot:
            for b in sorted(arrows[a] & members):
                for include in behind[a, b]:
                    print(f"  {include}")
        if not allowed:
            status = 1
    if not tied:
        print("layering: no include cycle between files")
    return status


def floors(arrows, place):
    """Floor of each unit of `place`: 1 + the highest floor it includes
    within the folder; the units of one knot share a floor."""
    inside = {u: {w for w in arrows[u] if folder(w) == place} for u in arrows if folder(u) == place}
    knot_of = {u: tuple(k) for k in knots(inside) for u in k}
    floor = {}

    def height(k):
        if k not in floor:
            below = {knot_of[w] for u in k for w in inside[u]} - {k}
            floor[k] = 1 + max((height(b) for b in below), default=0)
        return floor[k]

    for k in set(knot_of.values()):
        height(k)
    def name(u):
        return u.split("/", 1)[1]

    for level in sorted(set(floor.values()), reverse=True):
        for k in sorted((k for k, f in floor.items() if f == level), key=lambda k: k[0]):
            uses = sorted({name(w) for u in k for w in inside[u]} - {name(u) for u in k})
            room = ", ".join(name(u) for u in k) + ("  (include cycle)" if len(k) > 1 else "")
            print(f"floor {level:2}  {room}" + (f"  -> {', '.join(uses)}" if uses else ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--known", default="")
    parser.add_argument("--floors")
    args = parser.parse_args()
    arrows, behind = read_graph(sys.stdin)
    if args.floors:
        floors(arrows, args.floors.strip("/"))
        return 0
    return check(arrows, behind, set(args.known.split()))


if __name__ == "__main__":
    sys.exit(main())
