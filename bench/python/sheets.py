#!/usr/bin/env python3
"""The Python side of bench/sheets_bench.cpp.

  sheets.py make DIR ROWS [xlsx,ods,xls,csv]  writes sheet-ROWS.<format> files
  sheets.py read FORMAT PATH REPEAT             reads one, prints {"seconds", "rows", "cells", "peak_kb"}

The files hold the same 20 columns (integers, texts unique and repeated,
decimals, dates, booleans). The xlsx is written the way Excel writes it
(shared strings, a date style); the ods the way LibreOffice writes it
(office:value-type on every cell, a text:p shown value); the xls by xlwt.
Reading is timed inside the process, so the interpreter's start is not
counted; the best of REPEAT reads is reported.
"""

import csv
import datetime
import json
import os
import sys
import time
import zipfile
from xml.sax.saxutils import escape

COLUMNS = 20
CITIES = ["Paris", "Lyon", "Genève", "Zürich", "Lille", "Nantes", "Bern"]


def value(r, c):
    kind = c % 6
    if kind == 0:
        return ("int", r * 7 + c)
    if kind == 1:
        return ("text", "Customer %d-%d" % (r, c))
    if kind == 2:
        return ("text", CITIES[(r + c) % len(CITIES)])
    if kind == 3:
        return ("float", (r * 37 % 10007) / 100.0 + 0.25)
    if kind == 4:
        return ("date", 45000 + (r + c) % 900)
    return ("bool", (r + c) % 3 == 0)


def header(c):
    return "Column %02d" % c


def make_xlsx(path, rows):
    strings, index = [], {}

    def sst(s):
        if s not in index:
            index[s] = len(strings)
            strings.append(s)
        return index[s]

    def ref(r, c):
        letters = ""
        c += 1
        while c:
            c, rem = divmod(c - 1, 26)
            letters = chr(65 + rem) + letters
        return "%s%d" % (letters, r + 1)

    out = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
           '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
           'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
           '<dimension ref="A1:%s"/><sheetData>' % ref(rows, COLUMNS - 1)]
    out.append('<row r="1">' + "".join(
        '<c r="%s" t="s"><v>%d</v></c>' % (ref(0, c), sst(header(c))) for c in range(COLUMNS)) + "</row>")
    for r in range(rows):
        cells = []
        for c in range(COLUMNS):
            kind, v = value(r, c)
            a = ref(r + 1, c)
            if kind == "text":
                cells.append('<c r="%s" t="s"><v>%d</v></c>' % (a, sst(v)))
            elif kind == "bool":
                cells.append('<c r="%s" t="b"><v>%d</v></c>' % (a, 1 if v else 0))
            elif kind == "date":
                cells.append('<c r="%s" s="1"><v>%d</v></c>' % (a, v))
            else:
                cells.append('<c r="%s"><v>%s</v></c>' % (a, repr(v)))
        out.append('<row r="%d">%s</row>' % (r + 2, "".join(cells)))
    out.append("</sheetData></worksheet>")
    shared = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
              '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="%d" '
              'uniqueCount="%d">' % (len(strings), len(strings))]
    shared += ["<si><t>%s</t></si>" % escape(s) for s in strings]
    shared.append("</sst>")
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
                   '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
                   '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
                   '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
                   '</Types>')
        z.writestr("_rels/.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="%s/officeDocument" Target="xl/workbook.xml"/></Relationships>' % rel)
        z.writestr("xl/workbook.xml",
                   '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="%s">'
                   '<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>' % rel)
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/>'
                   '<Relationship Id="rId2" Type="%s/styles" Target="styles.xml"/>'
                   '<Relationship Id="rId3" Type="%s/sharedStrings" Target="sharedStrings.xml"/>'
                   '</Relationships>' % (rel, rel, rel))
        z.writestr("xl/styles.xml",
                   '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                   '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
                   '<fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
                   '<borders count="1"><border/></borders>'
                   '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
                   '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'
                   '<xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
                   '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
                   '</styleSheet>')
        z.writestr("xl/sharedStrings.xml", "".join(shared))
        z.writestr("xl/worksheets/sheet1.xml", "".join(out))


def make_ods(path, rows):
    def cell(kind, v):
        if kind == "text":
            return '<table:table-cell office:value-type="string" calcext:value-type="string"><text:p>%s</text:p></table:table-cell>' % escape(v)
        if kind == "bool":
            return ('<table:table-cell table:style-name="ce2" office:value-type="boolean" office:boolean-value="%s" '
                    'calcext:value-type="boolean"><text:p>%s</text:p></table:table-cell>' % (
                        "true" if v else "false", "TRUE" if v else "FALSE"))
        if kind == "date":
            d = datetime.date(1899, 12, 30) + datetime.timedelta(days=v)
            return ('<table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="%s" '
                    'calcext:value-type="date"><text:p>%s</text:p></table:table-cell>' % (d.isoformat(), d.strftime("%d/%m/%Y")))
        return ('<table:table-cell office:value-type="float" office:value="%s" calcext:value-type="float">'
                '<text:p>%s</text:p></table:table-cell>' % (repr(v), repr(v)))

    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content '
           'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
           'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
           'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
           'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
           'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" '
           'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
           'xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" '
           'office:version="1.3"><office:automatic-styles>'
           '<style:style style:name="ce1" style:family="table-cell" style:parent-style-name="Default"/>'
           '<style:style style:name="ce2" style:family="table-cell" style:parent-style-name="Default"/>'
           '</office:automatic-styles><office:body><office:spreadsheet>'
           '<table:table table:name="Data"><table:table-column table:number-columns-repeated="%d"/>' % COLUMNS]
    out.append("<table:table-row>" + "".join(cell("text", header(c)) for c in range(COLUMNS)) + "</table:table-row>")
    for r in range(rows):
        out.append("<table:table-row>" + "".join(cell(*value(r, c)) for c in range(COLUMNS)) + "</table:table-row>")
    out.append("</table:table></office:spreadsheet></office:body></office:document-content>")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", "".join(out))
        z.writestr("META-INF/manifest.xml",
                   '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3">'
                   '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>'
                   '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
                   '</manifest:manifest>')


def make_xls(path, rows):
    import xlwt
    book = xlwt.Workbook()
    sheet = book.add_sheet("Data")
    day = xlwt.easyxf(num_format_str="dd/mm/yyyy")
    for c in range(COLUMNS):
        sheet.write(0, c, header(c))
    for r in range(rows):
        for c in range(COLUMNS):
            kind, v = value(r, c)
            if kind == "date":
                sheet.write(r + 1, c, v, day)
            else:
                sheet.write(r + 1, c, v)
    book.save(path)


def make_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow([header(c) for c in range(COLUMNS)])
        for r in range(rows):
            w.writerow([str(value(r, c)[1]) for c in range(COLUMNS)])


def read_xlsx(path):
    import openpyxl
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    ws = wb.worksheets[0]
    rows = cells = 0
    for row in ws.iter_rows(values_only=True):
        rows += 1
        cells += sum(1 for v in row if v is not None)
    wb.close()
    return rows, cells


def read_ods(path):
    from odf.opendocument import load
    from odf.table import Table, TableRow, TableCell
    from odf.namespaces import OFFICENS, TABLENS
    doc = load(path)
    table = doc.spreadsheet.getElementsByType(Table)[0]
    rows = cells = 0
    for row in table.getElementsByType(TableRow):
        rows += 1
        for c in row.getElementsByType(TableCell):
            kind = c.attributes.get((OFFICENS, "value-type"))
            if kind in ("float", "percentage", "currency"):
                v = float(c.attributes.get((OFFICENS, "value")))
            elif kind == "date":
                v = c.attributes.get((OFFICENS, "date-value"))
            elif kind == "boolean":
                v = c.attributes.get((OFFICENS, "boolean-value")) == "true"
            elif kind == "string":
                v = str(c)
            else:
                v = None
            if v is not None:
                cells += 1
    return rows, cells


def read_ods_stream(path, keep=20001):
    """content.xml inflated and parsed as it streams, keeping the values of
    the rows the import keeps and stopping after them: the fair peer for a
    file far past that many rows."""
    import xml.etree.ElementTree as ET
    table = "{urn:oasis:names:tc:opendocument:xmlns:table:1.0}"
    office = "{urn:oasis:names:tc:opendocument:xmlns:office:1.0}"
    text_p = "{urn:oasis:names:tc:opendocument:xmlns:text:1.0}p"
    kept, row = [], []
    with zipfile.ZipFile(path) as z, z.open("content.xml") as f:
        for event, e in ET.iterparse(f, events=("end",)):
            if e.tag == table + "table-cell":
                kind = e.get(office + "value-type")
                if kind in ("float", "percentage", "currency"):
                    v = float(e.get(office + "value"))
                elif kind == "date":
                    v = e.get(office + "date-value")
                elif kind == "boolean":
                    v = e.get(office + "boolean-value") == "true"
                elif kind == "string":
                    v = "\n".join("".join(p.itertext()) for p in e.iter(text_p))
                else:
                    v = None
                row.append(v)
            elif e.tag == table + "table-row":
                kept.append(row)
                row = []
                e.clear()
                if len(kept) >= keep:
                    break
    return len(kept), sum(1 for r in kept for v in r if v is not None)


def read_xls(path):
    import xlrd
    book = xlrd.open_workbook(path)
    sheet = book.sheet_by_index(0)
    rows = cells = 0
    for r in range(sheet.nrows):
        rows += 1
        for c in range(sheet.ncols):
            cell = sheet.cell(r, c)
            if cell.ctype == xlrd.XL_CELL_DATE:
                xlrd.xldate_as_tuple(cell.value, book.datemode)
            if cell.ctype != xlrd.XL_CELL_EMPTY:
                cells += 1
    return rows, cells


def read_csv(path):
    rows = cells = 0
    with open(path, newline="", encoding="utf-8", errors="replace") as f:
        for record in csv.reader(f):
            rows += 1
            cells += sum(1 for v in record if v)
    return rows, cells


def peak_kb():
    # This process's own high-water mark (ru_maxrss would count the parent's
    # pages at the fork that started it).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    if sys.argv[1] == "make":
        folder, rows = sys.argv[2], int(sys.argv[3])
        formats = sys.argv[4].split(",") if len(sys.argv) > 4 else ["xlsx", "ods", "xls", "csv"]
        makers = {"xlsx": make_xlsx, "ods": make_ods, "xls": make_xls, "csv": make_csv}
        for f in formats:
            makers[f](os.path.join(folder, "sheet-%d.%s" % (rows, f)), rows)
        return
    fmt, path, repeat = sys.argv[2], sys.argv[3], int(sys.argv[4])
    reader = {"xlsx": read_xlsx, "ods": read_ods, "ods-stream": read_ods_stream, "xls": read_xls,
              "csv": read_csv}[fmt]
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        rows, cells = reader(path)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    print(json.dumps({"seconds": best, "rows": rows, "cells": cells, "peak_kb": peak_kb()}))


if __name__ == "__main__":
    main()
