#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/seeds/<target>/: a
handful of small valid inputs and edge cases each, made here (the workbooks
with Python's zipfile and xlwt), never copied from outside. Run it again after
changing it; the files it writes are committed. usage: fuzz/make_seeds.py"""

import io
import json
import os
import re
import shutil
import struct
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def write(target, name, data):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def new_app_json():
    """The definition a new app starts with, from the program's own template."""
    with open(os.path.join(ROOT, "core/velmo_core/templates/app_json.inc"), encoding="utf-8") as f:
        text = f.read()
    text = text[text.index('R"json(') + len('R"json(') : text.rindex(')json"')]
    return text.replace("{{name}}", "Tasks")


# ---- text targets ----

JSON = {
    "object": '{"a": 1, "b": [true, false, null], "c": {"d": "e\\u00e9\\ud83d\\ude00"}}',
    "numbers": "[0, -0, 1.5e300, -1e-300, 18446744073709551615, -9223372036854775808, 1E2]",
    "list_query": '{"where": [{"field": "done", "op": "eq", "value": true}], "filter": "record.a > 1",'
    ' "variables": {"x": 1}, "search": {"text": "ad", "fields": ["name"]},'
    ' "sort": [{"field": "name", "direction": "desc"}], "limit": 10, "offset": 5}',
    "list_query_array": '[[["name", "startsWith", "A"]], null, null, null, [["name", "asc"]], 1, 0]',
    "aggregate": '{"query": {"where": []}, "aggregate": "sum", "field": "total", "groupBy": ["owner"]}',
    "cut": '{"a": [1, 2',
    "trailing": "{} {}",
    "deep": "[" * 130 + "]" * 130,
    "duplicate": '{"a": 1, "a": 2}',
    "bom": "\ufeff[1]",
    "bad_escape": '"\\ud800"',
}

CEL = {
    "arith": "1 + 2 * 3 - n / 2 % 3",
    "record": "record.total > 10.0 && record.name.startsWith('A') || user.id == record.customer.id",
    "macros": "record.tags.map(t, t + '!').filter(t, t.size() > 1).exists(t, t == 'x!')",
    "strings": "s.upperAscii().replace('L', 'l').split(' ').join('-') + s.substring(1, 3)",
    "types": "type(u) == uint && int(d * 10.0) == 5 && string(b64) != '' || bytes('a') == b",
    "time": "now + duration('1h30m') > timestamp('2023-01-01T00:00:00Z') && now.getFullYear() > 2000",
    "maps": "{'a': 1, 'b': [1, 2, 3]}['b'][2] == 3 && has(record.customer.name) && 'a' in {'a': 1}",
    "ternary": "n < 0 ? -n : n",
    "matches": "s.matches('^h.*d$') && 'x'.matches('[')",
    "functions": "formatNumber(record.total, 'en') + urlEncode(s) + toJson(record) + string(parseJson('[1]'))",
    "bad": "1 + (2 * ",
    "unicode": "'\\u00e9\\U0001F600' + \"\\x41\" + r'\\n' + '''tri\nple'''",
    "heavy": "[1,2,3,4,5,6,7,8].map(a, [1,2,3,4,5,6,7,8].map(b, [1,2,3,4,5,6,7,8].map(c, a*b*c)))",
}

URL = {
    "plain": "https://user:pass@Example.COM:443/a/./b/../c?q=1#frag",
    "ipv4_hex": "http://0x7f.1/",
    "ipv4_octal": "http://0177.0.0.01:8080",
    "ipv6": "http://[::ffff:127.0.0.1]/x",
    "ipv6_full": "[2001:db8:0:0:1:0:0:1]",
    "backslash": "http:\\\\host\\path",
    "idna": "https://xn--nxasmq6b.example/caf\u00e9",
    "unicode_host": "http://\u0441\u0430\u0439\u0442.\u0440\u0444/",
    "percent": "ftp://h%41st/%zz%2e",
    "ws": "wss://a.b:0/?",
    "not_special": "mailto:x@y",
    "spaces": "  http://a\tb\n.c  ",
    "ipv4": "255.255.255.255",
}

CSV = {
    "plain": "name,total\r\nAda,1.5\r\nBo,\"2,5\"\r\n",
    "semicolon": "a;b;c\n1;2;3\n",
    "tabs": "a\tb\n\"x\"\"y\"\tz\n",
    "pipes": "a|b\n|\n",
    "unterminated": "a,\"b\n",
    "bom": "\ufeffa,b\n1,2",
    "cr": "a,b\r1,2\r\r3,4",
    "empty": "",
}

CRON = {
    "every": "* * * * *",
    "names": "0 8 * jan-mar mon-fri",
    "steps": "*/15 0-23/2 1,15 */3 *\nEurope/Paris",
    "both_days": "0 0 13 * fri\nAmerica/New_York",
    "wrap": "30 2 * * fri-sun\nAustralia/Lord_Howe",
    "never": "0 0 30 2 *",
    "leap": "59 23 29 2 *\nUTC",
    "gap": "30 2 * 3 sun\nEurope/Berlin",
    "bad": "61 * * * *",
    "tabs": "5\t4\t*\t*\t7\nPacific/Chatham",
}

FLOW_STEPS = [
    {"id": "open", "list": {"table": "tasks", "where": [{"field": "done", "op": "eq", "value": False}],
                            "search": {"text": "=input.q"}, "sort": [{"field": "due"}], "limit": 10}},
    {"forEach": {"in": "=open.records", "as": "t", "do": [
        {"update": {"table": "tasks", "id": "=t.id", "values": {"done": True}}},
        {"if": {"condition": "=t.owner == ''", "then": [{"log": "no owner"}],
                "else": [{"set": {"owner": "=t.owner"}}]}}]}},
    {"id": "page", "http": {"method": "POST", "url": "https://api.example.com/v1/=input.x",
                            "headers": {"Accept": "application/json"}, "body": {"a": "=1 + 2"}},
     "onError": [{"refuse": "the service failed"}]},
    {"aggregate": {"table": "tasks", "groupBy": ["owner"], "measures": {"n": {"function": "count"}}}},
    {"create": {"table": "tasks", "values": {"title": "=string(now)"}}},
    {"get": {"table": "tasks", "id": "=input.id"}},
    {"delete": {"table": "tasks", "id": "x"}},
    {"mail": {"to": "a@example.com", "subject": "Hi"}},
    {"return": {"ok": True}},
]

FLOW = {
    "all_kinds": json.dumps(FLOW_STEPS),
    "template": json.dumps(json.loads(new_app_json())["scripts"]["clear_done"]["steps"]),
    "unknown_kind": '[{"fly": {}}, {"log": "ok", "if": {}}, 3, []]',
    "positional": '[{"list": ["tasks", [["done", "eq", true]], null, [["due", "desc"]], 5]}]',
    "bad_args": '[{"http": {"url": 1, "extra": 2}}, {"update": {"table": "t"}}, {"forEach": {"in": []}}]',
    "nested": json.dumps([{"if": {"condition": "=true", "then": [{"if": {"condition": "=false", "then": [
        {"forEach": {"in": "=[1]", "as": "x", "do": [{"return": "=x"}]}}]}}]}}]),
}

PATCH_DOC = json.dumps({"format": 1, "app": {"name": "Shop"}, "data": {"tables": {"orders": {
    "label": "Orders", "fields": {"name": {"type": "text", "label": "Name"}}}}},
    "list": [1, {"a": [2, 3]}]})

PATCH = {
    "add": '[{"op": "add", "path": "/app/icon", "value": "gift"}]',
    "every_op": json.dumps([
        {"op": "test", "path": "/format", "value": 1},
        {"op": "copy", "from": "/app", "path": "/copy"},
        {"op": "move", "from": "/copy", "path": "/moved"},
        {"op": "replace", "path": "/moved/name", "value": None},
        {"op": "remove", "path": "/moved"},
        {"op": "add", "path": "/list/-", "value": [1]},
    ]),
    "escapes": '[{"op": "add", "path": "/list/2/a~1b", "value": {}}, {"path": "/list/2/m~0n", "op": "remove"}]',
    "into_itself": '[{"op": "move", "from": "/data", "path": "/data/tables/x"}]',
    "doubling": json.dumps([{"op": "copy", "from": "/list", "path": "/list/-"}] * 8),
    "bad": '[{"op": "jump", "path": ""}, {"path": "/x"}]',
    "own_doc": PATCH_DOC + "\0" + '[{"op": "add", "path": "/list/1/a/0", "value": 9}, '
    '{"op": "test", "path": "/list/1", "value": {"a": [9, 2, 3]}}]',
    "root": "null\0" + '[{"op": "replace", "path": "", "value": {"a": 1}}, {"op": "add", "path": "/a/b", "value": 2}]',
}

HTTP = {
    "get": "GET /api/data/tasks?limit=10&q=%20a HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
    "Cookie: velmo=abc\r\nAccept: */*\r\n\r\n",
    "post_length": "POST /api/scripts/clear_done HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"input\":1}",
    "chunked": "POST /hooks/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
    "5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n",
    "two_codings": "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    "smuggle": "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
    "http10": "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
    "folded": "GET /x HTTP/1.1\r\nX-A: one\r\n two\r\nHost: b\r\nExpect: 100-continue\r\n\r\n",
    "pipelined": "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n",
    "bare_lf": "GET / HTTP/1.1\nHost: a\n\n",
    "cut": "GET /api/da",
    "absolute": "OPTIONS http://127.0.0.1/ HTTP/1.1\r\nhost: x\r\norigin: http://evil\r\n\r\n",
}


def write_texts():
    for target, cases in [("json", JSON), ("cel", CEL), ("url", URL), ("csv", CSV), ("cron", CRON),
                          ("flow", FLOW), ("patch", PATCH), ("http_head", HTTP)]:
        for name, text in cases.items():
            write(target, name, text)
    write("json", "app", new_app_json())
    app = new_app_json()
    write("app", "new_app", app)
    write("app", "minimal", '{"format": 1, "app": {"name": "X"}}')
    write("app", "empty", "{}")
    write("app", "format_2", '{"format": 2, "app": {"name": "X"}}')
    write("app", "not_json", '{"format": 1,')
    doc = json.loads(app)
    doc["scripts"]["nightly"] = {"trigger": {"type": "schedule", "cron": "0 3 * * *", "timezone": "UTC"},
                                 "steps": FLOW_STEPS}
    doc["scripts"]["hook"] = {"trigger": {"type": "webhook"}, "steps": [{"return": "=input"}]}
    doc["roles"]["member"]["tables"]["tasks"]["fields"] = {"hidden": ["owner"], "readOnly": ["due"]}
    write("app", "scripts", json.dumps(doc, indent=1))
    bad = json.loads(app)
    bad["data"]["tables"]["tasks"]["fields"]["done"]["type"] = "colour"
    bad["roles"]["member"]["tables"]["tasks"]["filter"] = "record.nothing == user.id("
    bad["scripts"]["clear_done"]["steps"][0]["list"]["table"] = "nothere"
    write("app", "problems", json.dumps(bad))


# ---- workbooks ----

def package(entries, compression=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = compression
            z.writestr(info, data)
    return out.getvalue()


NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def xlsx(sheet_data, main_type, strings=(), date1904=False, styles=None):
    sst = "<sst xmlns=\"%s\">%s</sst>" % (NS, "".join("<si><t>%s</t></si>" % s for s in strings))
    styles = styles or ('<styleSheet xmlns="%s"><numFmts count="1"><numFmt numFmtId="164" '
                        'formatCode="yyyy-mm-dd hh:mm"/></numFmts><cellXfs count="3"><xf numFmtId="0"/>'
                        '<xf numFmtId="14"/><xf numFmtId="164"/></cellXfs></styleSheet>' % NS)
    pr = '<workbookPr date1904="1"/>' if date1904 else ""
    return [
        ("[Content_Types].xml",
         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/xl/workbook.xml" ContentType="%s"/></Types>' % main_type),
        ("_rels/.rels", '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
         'Target="xl/workbook.xml"/></Relationships>' % (PKG, REL)),
        ("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="%s" xmlns:r="%s">%s'
         '<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>' % (NS, REL, pr)),
        ("xl/_rels/workbook.xml.rels",
         '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.xml"/>'
         '<Relationship Id="rId2" Type="%s/styles" Target="styles.xml"/>'
         '<Relationship Id="rId3" Type="%s/sharedStrings" Target="/xl/sharedStrings.xml"/></Relationships>'
         % (PKG, REL, REL, REL)),
        ("xl/styles.xml", styles),
        ("xl/sharedStrings.xml", sst),
        ("xl/worksheets/sheet1.xml", '<worksheet xmlns="%s"><dimension ref="A1:D3"/><sheetData>%s'
         '</sheetData></worksheet>' % (NS, sheet_data)),
    ]


XLSX_MAIN = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"
XLSM_MAIN = "application/vnd.ms-excel.sheet.macroEnabled.main+xml"

ROWS = ('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c>'
        '<c r="C1" t="inlineStr"><is><t>When</t></is></c><c r="D1" t="str"><v>Ok</v></c></row>'
        '<row r="2"><c r="A2" t="s"><v>2</v></c><c r="B2"><v>12.5</v></c><c r="C2" s="1"><v>45000</v></c>'
        '<c r="D2" t="b"><v>1</v></c></row>'
        '<row r="3"><c r="A3" t="inlineStr"><is><r><t>Bo &amp; </t></r><r><t>&#233;</t></r></is></c>'
        '<c r="B3" t="e"><v>#DIV/0!</v></c><c r="C3" s="2"><v>45000.75</v></c><c r="F3"><f>1+1</f><v>2</v></c></row>')


def ods(rows):
    content = ('<?xml version="1.0" encoding="UTF-8"?><office:document-content '
               'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3">'
               '<office:body><office:spreadsheet><table:table table:name="Data">%s</table:table>'
               '<table:table table:name="Other"/></office:spreadsheet></office:body>'
               '</office:document-content>' % rows)
    return [("mimetype", "application/vnd.oasis.opendocument.spreadsheet"), ("content.xml", content),
            ("META-INF/manifest.xml",
             '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"/>')]


ODS_ROWS = ('<table:table-row><table:table-cell office:value-type="string"><text:p>Name</text:p>'
            '</table:table-cell><table:table-cell office:value-type="string"><text:p>When</text:p>'
            '</table:table-cell><table:table-cell office:value-type="string"><text:p>Total</text:p>'
            '</table:table-cell></table:table-row>'
            '<table:table-row table:number-rows-repeated="2"><table:table-cell office:value-type="string">'
            '<text:p>Ada<text:s text:c="2"/>L<text:tab/>x</text:p></table:table-cell>'
            '<table:table-cell office:value-type="date" office:date-value="2024-02-29T10:30:00"/>'
            '<table:table-cell office:value-type="float" office:value="1.5" table:number-columns-repeated="2"/>'
            '</table:table-row><table:table-row><table:table-cell office:value-type="boolean" '
            'office:boolean-value="true"/><table:table-cell office:value-type="percentage" office:value="0.5"/>'
            '<table:table-cell office:value-type="currency" office:value="3"/></table:table-row>')


def biff12(type_, body=b""):
    out = bytearray()
    if type_ < 0x80:
        out.append(type_)
    else:
        out += bytes([(type_ & 0x7F) | 0x80, type_ >> 7])
    size = len(body)
    while True:
        b = size & 0x7F
        size >>= 7
        out.append(b | (0x80 if size else 0))
        if not size:
            break
    return bytes(out) + body


def wide(s):
    units = s.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def xlsb():
    book = (biff12(0x83) + biff12(0x8F) +
            biff12(0x9C, struct.pack("<II", 0, 1) + wide("rId1") + wide("Data")) +
            biff12(0x90) + biff12(0x84))
    sst = biff12(0x9F, struct.pack("<II", 2, 2))
    for s in ["Name", "Total"]:
        sst += biff12(0x13, b"\0" + wide(s))
    sst += biff12(0xA0)
    styles = (biff12(0x116) + biff12(0x267, struct.pack("<I", 1)) +
              biff12(0x2C, struct.pack("<H", 164) + wide("yyyy-mm-dd")) + biff12(0x268) +
              biff12(0x269, struct.pack("<I", 2)) +
              biff12(0x2F, struct.pack("<HH", 0, 0) + b"\0" * 12) +
              biff12(0x2F, struct.pack("<HH", 0, 164) + b"\0" * 12) + biff12(0x26A) + biff12(0x117))

    def cell(col, style=0):
        return struct.pack("<II", col, style)

    def row(r):
        return biff12(0x00, struct.pack("<I", r) + b"\0" * 13)

    data = (row(0) + biff12(0x07, cell(0) + struct.pack("<I", 0)) + biff12(0x07, cell(1) + struct.pack("<I", 1)) +
            row(1) + biff12(0x06, cell(0) + wide("Ada")) + biff12(0x05, cell(1) + struct.pack("<d", 12.5)) +
            row(2) + biff12(0x02, cell(0) + struct.pack("<I", (45000 << 2) | 2)) +
            biff12(0x02, cell(1, 1) + struct.pack("<I", (450075 << 2) | 3)) +
            row(3) + biff12(0x04, cell(0) + b"\1") + biff12(0x03, cell(1) + b"\x07"))
    sheet = biff12(0x81) + biff12(0x91) + data + biff12(0x92) + biff12(0x82)
    return [
        ("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/></Types>'),
        ("_rels/.rels", '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
         'Target="xl/workbook.bin"/></Relationships>' % (PKG, REL)),
        ("xl/workbook.bin", book),
        ("xl/_rels/workbook.bin.rels",
         '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/worksheet" Target="worksheets/sheet1.bin"/>'
         '<Relationship Id="rId2" Type="%s/styles" Target="styles.bin"/>'
         '<Relationship Id="rId3" Type="%s/sharedStrings" Target="sharedStrings.bin"/></Relationships>'
         % (PKG, REL, REL, REL)),
        ("xl/sharedStrings.bin", sst),
        ("xl/styles.bin", styles),
        ("xl/worksheets/sheet1.bin", sheet),
    ]


def xls(encoding, date1904=False):
    import datetime
    import xlwt
    book = xlwt.Workbook(encoding=encoding)
    book.dates_1904 = date1904
    sheet = book.add_sheet("Data")
    for col, header in enumerate(["Name", "Total", "When", "Ok"]):
        sheet.write(0, col, header)
    dates = xlwt.easyxf(num_format_str="yyyy-mm-dd")
    sheet.write(1, 0, "Ad\u00e9")
    sheet.write(1, 1, 12.5)
    sheet.write(1, 2, datetime.date(2024, 2, 29), dates)
    sheet.write(1, 3, True)
    sheet.write(2, 0, "Bo")
    sheet.write(2, 1, xlwt.Formula("B2*2"))
    sheet.write(2, 2, 45000, dates)
    sheet.write(3, 5, 7)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def write_sheets():
    stored = zipfile.ZIP_STORED
    write("sheet_xlsx", "cells_stored", package(xlsx(ROWS, XLSX_MAIN, ["Name", "Total", "Ada"]), stored))
    write("sheet_xlsx", "cells_deflated", package(xlsx(ROWS, XLSX_MAIN, ["Name", "Total", "Ada"])))
    write("sheet_xlsx", "date1904", package(xlsx(ROWS, XLSX_MAIN, ["A", "B", "C"], date1904=True), stored))
    write("sheet_xlsx", "empty_sheet", package(xlsx("", XLSX_MAIN), stored))
    write("sheet_xlsx", "not_zip", "PK\x03\x04 not a zip at all")
    write("sheet_xlsm", "cells", package(xlsx(ROWS, XLSM_MAIN, ["Name", "Total", "Ada"]), stored))
    write("sheet_xlsm", "wrong_type", package(xlsx(ROWS, XLSX_MAIN, ["Name", "Total", "Ada"]), stored))
    write("sheet_xlsb", "cells_stored", package(xlsb(), stored))
    write("sheet_xlsb", "cells_deflated", package(xlsb()))
    write("sheet_ods", "cells_stored", package(ods(ODS_ROWS), stored))
    write("sheet_ods", "cells_deflated", package(ods(ODS_ROWS)))
    write("sheet_ods", "empty", package(ods(""), stored))
    write("sheet_xls", "biff8", xls("utf-8"))
    write("sheet_xls", "biff8_1904", xls("utf-8", date1904=True))
    write("sheet_xls", "cp1251", xls("cp1251"))
    write("sheet_xls", "not_cfb", b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504)
    # The first byte picks the name: 0 .csv, 1 .tsv, 2 .TXT, 3 none.
    for i, (name, text) in enumerate(CSV.items()):
        write("sheet_text", name, bytes([i % 4]) + text.encode("utf-8"))
    write("sheet_text", "latin1", b"\x00name,city\nJos\xe9,S\xe3o Paulo\n")
    write("sheet_text", "wide", b"\x01" + b"\t".join(b"c%d" % i for i in range(300)) + b"\n1\t2\n")


def main():
    seeds = os.path.join(HERE, "seeds")
    if os.path.isdir(seeds):
        shutil.rmtree(seeds)
    write_texts()
    write_sheets()


if __name__ == "__main__":
    main()
