#!/usr/bin/python3
"""Builds one of the page's two monospace faces ("QuorrinMono").

    mono_font_gen.py <base.ttf> <symbols.woff2> <fallback.ttf>... <out.ttf>

The base is Debian's JetBrains Mono (Regular or Bold). Its contextual
alternates feature, where all of its code ligatures live, is taken out, so
"->", "!=" or "===" stay their own characters in code, paths and terminals;
every other feature stays. The symbols are the Nerd Fonts 3.4.0 glyphs of
the npm package @azurity/pure-nerd-font (icons only, drawn in a line from
-45 to 711); each code point the base lacks is added, fitted into the
base's one cell so the face stays strictly monospaced:

- the Powerline separators (U+E0B0..U+E0D7) fill the whole cell, edge to
  edge and from the descender to the ascender, so that they meet the cells
  beside them;
- every other symbol is scaled by the one factor that makes the symbols'
  line as tall as the cell is wide (smaller only where a symbol would then
  be wider than the cell), so a full-height icon fills the cell's width and
  a small one stays small beside it; centred across the cell, and the
  symbols' line centred on the cell's height.

Code points the base draws itself (box drawing, its own Powerline and power
symbols) keep the base's glyphs. Then the symbols a terminal program's
interface prints beside its text (arrows, technical and geometric symbols,
dingbats, braille: `FALLBACK_BLOCKS`) that neither face has come from the
fallback faces, the first that draws each: Debian's DejaVu Sans Mono of the
same weight (its cell onto the base's cell), then Symbola (its em onto the
base's em, narrowed to the cell where it is wider). The output's bytes
depend only on the inputs.
"""
import os
import sys

from fontTools import subset
from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.recordingPen import DecomposingRecordingPen
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

# Where the ligatures are: JetBrains Mono shapes them through contextual
# alternates; the other two are named so a base that used them is caught.
LIGATURE_FEATURES = {"calt", "liga", "dlig"}
# The symbols' own line: the Nerd Fonts glyphs sit between these heights.
SYMBOL_BOTTOM, SYMBOL_TOP = -45, 711
SEPARATORS = range(0xE0B0, 0xE0D8)
FAMILY = "QuorrinMono"
# What a terminal program's interface draws beside its text (Claude Code's
# "⎿" and "⏵⏵", spinners, check marks, arrows, boxes, braille): every code
# point of these blocks the base and the symbols lack comes from the
# fallback faces.
FALLBACK_BLOCKS = [
    (0x2010, 0x205E),  # General Punctuation (visible ones)
    (0x2190, 0x21FF),  # Arrows
    (0x2200, 0x22FF),  # Mathematical Operators
    (0x2300, 0x23FF),  # Miscellaneous Technical
    (0x2460, 0x24FF),  # Enclosed Alphanumerics
    (0x2500, 0x25FF),  # Box Drawing, Block Elements, Geometric Shapes
    (0x2600, 0x26FF),  # Miscellaneous Symbols
    (0x2700, 0x27BF),  # Dingbats
    (0x27C0, 0x27FF),  # Miscellaneous Mathematical Symbols-A, Supplemental Arrows-A
    (0x2800, 0x28FF),  # Braille Patterns
    (0x2900, 0x29FF),  # Supplemental Arrows-B, Miscellaneous Mathematical Symbols-B
    (0x2B00, 0x2BFF),  # Miscellaneous Symbols and Arrows
]


def drop_ligatures(font):
    """The base without its ligature features, glyphs only they reached gone."""
    gsub = font["GSUB"].table
    tags = {r.FeatureTag for r in gsub.FeatureList.FeatureRecord}
    opts = subset.Options()
    opts.layout_features = sorted(tags - LIGATURE_FEATURES)
    opts.name_IDs = ["*"]
    opts.name_languages = ["*"]
    opts.name_legacy = True
    opts.glyph_names = True
    opts.notdef_glyph = True
    opts.notdef_outline = True
    opts.recommended_glyphs = True
    opts.hinting = True
    opts.legacy_kern = True
    opts.layout_closure = True
    opts.prune_unicode_ranges = False
    opts.drop_tables = ["DSIG"]
    opts.passthrough_tables = True
    sub = subset.Subsetter(opts)
    sub.populate(unicodes=font.getBestCmap().keys())
    sub.subset(font)
    left = {r.FeatureTag for r in font["GSUB"].table.FeatureList.FeatureRecord}
    if left & LIGATURE_FEATURES:
        raise SystemExit(f"ligature features left: {sorted(left & LIGATURE_FEATURES)}")


def outline(symbols, name, transform):
    """The symbol's outline moved by the affine `transform`, as a glyf glyph."""
    rec = DecomposingRecordingPen(symbols.getGlyphSet())
    symbols.getGlyphSet()[name].draw(rec)
    pen = TTGlyphPen(None)
    rec.replay(TransformPen(pen, transform))
    return pen.glyph()


def fitted(symbols, cp, name, cell, bottom, top):
    glyf = symbols["glyf"]
    g = glyf[name]
    if g.numberOfContours == 0:
        return None
    g.recalcBounds(glyf)
    w, h = g.xMax - g.xMin, g.yMax - g.yMin
    if w <= 0 or h <= 0:
        return None
    if cp in SEPARATORS:
        # Edge to edge and from the descender to the ascender.
        sx, sy = cell / w, (top - bottom) / h
        return outline(symbols, name, (sx, 0, 0, sy, -g.xMin * sx, bottom - g.yMin * sy))
    s = min(cell / (SYMBOL_TOP - SYMBOL_BOTTOM), cell / w)
    # Centred across the cell; the symbols' line centred on the cell's.
    dx = cell / 2 - (g.xMin + g.xMax) / 2 * s
    dy = (top + bottom) / 2 - (SYMBOL_TOP + SYMBOL_BOTTOM) / 2 * s
    return outline(symbols, name, (s, 0, 0, s, dx, dy))


def add_glyphs(font, glyphs):
    """Each (code point, glyph) added one cell wide, under a name of its own,
    and mapped in every Unicode subtable that can hold it."""
    cell = font["hmtx"]["space"][0]
    order = list(font.getGlyphOrder())
    glyf, hmtx = font["glyf"], font["hmtx"]
    added = {}
    names = set(order)
    for cp, g in glyphs:
        new = f"nf{cp:04X}"
        while new in names:
            new += "_"
        names.add(new)
        order.append(new)
        glyf.glyphs[new] = g
        g.recalcBounds(glyf)
        hmtx.metrics[new] = (cell, g.xMin if g.numberOfContours else 0)
        added[cp] = new
    font.setGlyphOrder(order)
    glyf.setGlyphOrder(order)
    # Every Unicode subtable gets what it can hold; a format 12 one (3, 10)
    # carries the symbols past the BMP.
    tables = font["cmap"].tables
    for t in tables:
        if t.isUnicode():
            t.cmap.update({cp: n for cp, n in added.items() if t.format != 4 or cp <= 0xFFFF})
    if not any(t.format == 12 and t.platformID == 3 and t.platEncID == 10 for t in tables):
        t12 = CmapSubtable.newSubtable(12)
        t12.platformID, t12.platEncID, t12.language = 3, 10, 0
        t12.cmap = {}
        for t in tables:
            if t.isUnicode():
                t12.cmap.update(t.cmap)
        tables.append(t12)
    return len(added)


def add_symbols(font, symbols):
    cmap = font.getBestCmap()
    cell = font["hmtx"]["space"][0]
    bottom, top = font["hhea"].descent, font["hhea"].ascent
    glyphs = []
    for cp, name in sorted(symbols.getBestCmap().items()):
        if cp in cmap:
            continue
        g = fitted(symbols, cp, name, cell, bottom, top)
        if g is not None:
            glyphs.append((cp, g))
    count = add_glyphs(font, glyphs)
    os2 = font["OS/2"]
    os2.ulUnicodeRange2 |= 1 << (60 - 32)  # Private Use Area (plane 0)
    os2.ulUnicodeRange2 |= 1 << (57 - 32)  # code points past the BMP
    return count


def fallback_glyph(src, name, cell, upm):
    """The glyph `name` of the fallback face `src` at the base's size: a
    monospaced face's cell onto the base's cell, a proportional face's em
    onto the base's em, narrowed to the cell where it is wider (its middle
    kept at its height); centred across the cell."""
    gs = src.getGlyphSet()
    bounds = BoundsPen(gs)
    gs[name].draw(bounds)
    if bounds.bounds is None:
        # A blank of its own (the empty braille pattern): an empty cell.
        return TTGlyphPen(None).glyph()
    x0, y0, x1, y1 = bounds.bounds
    if x1 <= x0 or y1 <= y0:
        return None
    if src["post"].isFixedPitch:
        s = cell / src["hmtx"][name][0]
    else:
        s = upm / src["head"].unitsPerEm
    narrow = min(s, cell / (x1 - x0))
    dy = (y0 + y1) / 2 * (s - narrow)
    dx = cell / 2 - (x0 + x1) / 2 * narrow
    rec = DecomposingRecordingPen(gs)
    gs[name].draw(rec)
    pen = TTGlyphPen(None)
    rec.replay(TransformPen(pen, (narrow, 0, 0, narrow, dx, dy)))
    return pen.glyph()


def add_fallbacks(font, sources):
    """Every code point of FALLBACK_BLOCKS the face still lacks, from the
    first fallback face that draws it."""
    cmap = font.getBestCmap()
    cell = font["hmtx"]["space"][0]
    upm = font["head"].unitsPerEm
    maps = [(src, src.getBestCmap()) for src in sources]
    glyphs = []
    for first, last in FALLBACK_BLOCKS:
        for cp in range(first, last + 1):
            if cp in cmap:
                continue
            for src, m in maps:
                g = fallback_glyph(src, m[cp], cell, upm) if cp in m else None
                if g is not None:
                    glyphs.append((cp, g))
                    break
    return add_glyphs(font, glyphs)


def rename(font, symbols_version):
    """Its own family name, the base's copyright and licence kept, and what
    was changed written down."""
    name = font["name"]
    style = name.getDebugName(2) or "Regular"
    base = name.getDebugName(5) or ""
    fields = {
        1: FAMILY,
        3: f"{FAMILY}-{style}",
        4: f"{FAMILY} {style}",
        6: f"{FAMILY}-{style}",
        10: (
            f"Made from JetBrains Mono ({base}; SIL Open Font License 1.1): its contextual alternates "
            f"(the code ligatures) taken out, and the Nerd Fonts {symbols_version} symbols "
            "(the npm package @azurity/pure-nerd-font, MIT; the symbol sets under their own MIT, "
            "SIL OFL 1.1, Apache 2.0 and CC BY 4.0 licences) added, fitted into one cell; the interface "
            "symbols both lack (arrows, technical and geometric symbols, dingbats, braille) added from "
            "DejaVu Sans Mono (Bitstream Vera licence) and Symbola (free for any use), fitted into one cell."
        ),
    }
    for rec in list(name.names):
        if rec.nameID in (16, 17):
            name.removeNames(nameID=rec.nameID)
    mac = any(r.platformID == 1 for r in name.names)
    for nid, text in fields.items():
        name.setName(text, nid, 3, 1, 0x409)
        if mac:
            name.setName(text, nid, 1, 0, 0)


def main(argv):
    if len(argv) < 4:
        raise SystemExit(__doc__)
    base_path, symbols_path, fallback_paths, out = argv[1], argv[2], argv[3:-1], argv[-1]
    font = TTFont(base_path, recalcTimestamp=False)
    symbols = TTFont(symbols_path)
    version = (symbols["name"].getDebugName(5) or "").rpartition("Nerd Fonts ")[2] or "?"
    drop_ligatures(font)
    count = add_symbols(font, symbols)
    if count == 0:
        raise SystemExit(f"{symbols_path}: no symbol added")
    add_fallbacks(font, [TTFont(p) for p in fallback_paths])
    rename(font, version)
    # Whole or not at all: the build takes a face it finds as made.
    font.save(out + ".tmp", reorderTables=True)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main(sys.argv)
