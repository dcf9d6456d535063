#!/usr/bin/env python3
"""Checks the layering of the library (docs/architecture.md).

A unit is a header with its source file (video/render_thread.h and .cpp).
A unit may include or call only units of its own folder or of a folder of a
lower layer, and no two units may reach each other, directly or round a
circle. Includes come from the sources; calls from the symbols each object
file needs and the ones it defines (nm).

    check_layers.py SOURCE_DIR [OBJECT...]
"""
import collections
import os
import re
import subprocess
import sys

# Folders by layer, lowest first; folders of one layer use none of each other.
LAYERS = [
    ['platform'],
    ['common'],
    ['core'],
    ['audio', 'subtitle', 'source', 'mediasnapshot'],
    ['video'],
    ['snapshot'],
    ['engine'],
    ['api'],
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+/[^"]+)"')


def unit(path):
    # A service's source for one system (files_linux.cpp, files_win32.cpp)
    # belongs with the service's header.
    return re.sub(r'(_linux|_win32)?\.(cpp|h)$', '', path)


def include_edges(source_dir):
    edges = collections.defaultdict(set)
    for folder in RANK:
        directory = os.path.join(source_dir, folder)
        for name in sorted(os.listdir(directory)) if os.path.isdir(directory) else []:
            if not name.endswith(('.cpp', '.h')):
                continue
            path = folder + '/' + name
            with open(os.path.join(directory, name), errors='replace') as text:
                for line in text:
                    match = INCLUDE.match(line)
                    if match and unit(match.group(1)) != unit(path):
                        edges[unit(path)].add((unit(match.group(1)), 'includes'))
    return edges


def call_edges(objects):
    defined = {}
    needed = {}
    for obj in objects:
        match = re.search(r'\.dir/(.+)\.cpp\.o$', obj)
        if not match:
            continue
        name = match.group(1)
        listing = subprocess.run(['nm', '-C', obj], capture_output=True, text=True, check=True).stdout
        needed[name] = set()
        for line in listing.splitlines():
            fields = line.split(None, 2) if not line.startswith(' ') else ['', *line.split(None, 1)]
            if len(fields) < 3:
                continue
            kind, symbol = fields[1], fields[2]
            if kind == 'U':
                needed[name].add(symbol)
            elif kind in 'TDBR':
                defined.setdefault(symbol, name)
    edges = collections.defaultdict(set)
    for name, symbols in needed.items():
        for symbol in symbols:
            owner = defined.get(symbol)
            if owner is not None and unit(owner) != unit(name):
                edges[unit(name)].add((unit(owner), 'calls ' + symbol))
    return edges


def main():
    source_dir, objects = sys.argv[1], sys.argv[2:]
    edges = include_edges(source_dir)
    for name, targets in call_edges(objects).items():
        edges[name] |= targets
    faults = []
    for name in sorted(edges):
        for target, how in sorted(edges[name]):
            upper, lower = name.split('/')[0], target.split('/')[0]
            if upper == lower:
                continue
            if lower not in RANK or RANK[lower] >= RANK[upper]:
                faults.append(f'{name} {how} in {target}: not a lower layer')
    # Circles: strongly connected sets of units.
    graph = {name: {target for target, _ in targets} for name, targets in edges.items()}
    index, low, stack, on_stack, counter = {}, {}, [], set(), [0]
    sys.setrecursionlimit(100000)

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for target in graph.get(node, ()):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            members = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                members.append(member)
                if member == node:
                    break
            if len(members) > 1:
                faults.append('circle: ' + ' '.join(sorted(members)))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    for fault in faults:
        print(fault)
    units = len(set(graph) | {t for targets in graph.values() for t in targets})
    print(f'{units} units, {sum(len(t) for t in edges.values())} edges, {len(faults)} faults')
    return 1 if faults or not objects else 0


if __name__ == '__main__':
    sys.exit(main())
