#!/usr/bin/env python3
"""Writes the hand-made seed inputs of fuzz/corpus/. Inputs that libFuzzer
found and that are kept as regressions live beside them and are not touched."""
import io
import os
import struct
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


CBC = "urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2"
CAC = "urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2"


def invoice(root="Invoice", cbc="cbc", number="FACT-1", name="Furnizor SRL", amount="119.00", extra=""):
    line = "CreditNoteLine" if root == "CreditNote" else "InvoiceLine"
    qty = "CreditedQuantity" if root == "CreditNote" else "InvoicedQuantity"
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<{root} xmlns="urn:oasis:names:specification:ubl:schema:xsd:{root}-2" xmlns:cac="{CAC}" xmlns:{cbc}="{CBC}">
<{cbc}:ID>{number}</{cbc}:ID><{cbc}:IssueDate>2024-03-01</{cbc}:IssueDate><{cbc}:DueDate>2024-03-31</{cbc}:DueDate>
<{cbc}:{root}TypeCode>380</{cbc}:{root}TypeCode><{cbc}:Note>Notă</{cbc}:Note>
<{cbc}:DocumentCurrencyCode>RON</{cbc}:DocumentCurrencyCode>{extra}
<cac:AccountingSupplierParty><cac:Party><cac:PostalAddress><{cbc}:StreetName>Str. Lungă 1</{cbc}:StreetName>
<{cbc}:CityName>Cluj</{cbc}:CityName><{cbc}:CountrySubentity>RO-CJ</{cbc}:CountrySubentity>
<cac:Country><{cbc}:IdentificationCode>RO</{cbc}:IdentificationCode></cac:Country></cac:PostalAddress>
<cac:PartyTaxScheme><{cbc}:CompanyID>RO1234567</{cbc}:CompanyID><cac:TaxScheme><{cbc}:ID>VAT</{cbc}:ID></cac:TaxScheme></cac:PartyTaxScheme>
<cac:PartyLegalEntity><{cbc}:RegistrationName>{name}</{cbc}:RegistrationName><{cbc}:CompanyID>J12/1/2020</{cbc}:CompanyID></cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>
<cac:AccountingCustomerParty><cac:Party><cac:PartyLegalEntity><{cbc}:RegistrationName>Client SA</{cbc}:RegistrationName>
<{cbc}:CompanyID>7654321</{cbc}:CompanyID></cac:PartyLegalEntity></cac:Party></cac:AccountingCustomerParty>
<cac:PaymentMeans><{cbc}:PaymentMeansCode>30</{cbc}:PaymentMeansCode><cac:PayeeFinancialAccount><{cbc}:ID>RO49AAAA1B31007593840000</{cbc}:ID></cac:PayeeFinancialAccount></cac:PaymentMeans>
<cac:AllowanceCharge><{cbc}:ChargeIndicator>false</{cbc}:ChargeIndicator><{cbc}:Amount currencyID="RON">1.50</{cbc}:Amount></cac:AllowanceCharge>
<cac:TaxTotal><{cbc}:TaxAmount currencyID="RON">19.00</{cbc}:TaxAmount><cac:TaxSubtotal><{cbc}:TaxableAmount currencyID="RON">100</{cbc}:TaxableAmount>
<{cbc}:TaxAmount currencyID="RON">19.00</{cbc}:TaxAmount><cac:TaxCategory><{cbc}:ID>S</{cbc}:ID><{cbc}:Percent>19</{cbc}:Percent></cac:TaxCategory></cac:TaxSubtotal></cac:TaxTotal>
<cac:LegalMonetaryTotal><{cbc}:LineExtensionAmount currencyID="RON">100</{cbc}:LineExtensionAmount>
<{cbc}:TaxExclusiveAmount currencyID="RON">100</{cbc}:TaxExclusiveAmount><{cbc}:TaxInclusiveAmount currencyID="RON">{amount}</{cbc}:TaxInclusiveAmount>
<{cbc}:PayableAmount currencyID="RON">{amount}</{cbc}:PayableAmount></cac:LegalMonetaryTotal>
<cac:{line}><{cbc}:ID>1</{cbc}:ID><{cbc}:{qty} unitCode="H87">2.000</{cbc}:{qty}>
<{cbc}:LineExtensionAmount currencyID="RON">100</{cbc}:LineExtensionAmount><cac:Item><{cbc}:Name>Șurub</{cbc}:Name>
<cac:ClassifiedTaxCategory><{cbc}:ID>S</{cbc}:ID><{cbc}:Percent>19</{cbc}:Percent><cac:TaxScheme><{cbc}:ID>VAT</{cbc}:ID></cac:TaxScheme></cac:ClassifiedTaxCategory></cac:Item>
<cac:Price><{cbc}:PriceAmount currencyID="RON">50</{cbc}:PriceAmount></cac:Price></cac:{line}>
</{root}>
"""


inv = invoice()
credit = invoice(root="CreditNote", number="CN-7", amount="-119.00")
prefixed = invoice(cbc="b", number="X/2")
latin1 = invoice(name="Furnizor \xe9").replace('encoding="UTF-8"', 'encoding="ISO-8859-1"').replace("Lungă", "Lunga").replace("Șurub", "Surub").replace("Notă", "Nota").encode("latin-1")
utf16 = "\ufeff".encode("utf-16-le") + invoice().replace('encoding="UTF-8"', 'encoding="UTF-16"').encode("utf-16-le")
doctype = '<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaa">]><Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2">&a;</Invoice>'
baddate = invoice().replace("2024-03-01", "2024-13-01")
win1252 = invoice(name="Firm\x9a \x80").encode("cp1252", errors="replace")

for t in ("ubl_reader", "scanner_encoding"):
    put(t, "invoice.xml", inv)
    put(t, "prefixed.xml", prefixed)
    put(t, "latin1.xml", latin1)
    put(t, "utf16.xml", utf16)
    put(t, "doctype.xml", doctype)
    put(t, "bad-date.xml", baddate)
    put(t, "bom.xml", b"\xef\xbb\xbf" + inv.encode())
put("scanner_encoding", "credit-note.xml", credit)
put("scanner_encoding", "win1252.xml", win1252)
put("scanner_encoding", "F_5012345678_label.txt", "F_5012345678_nume.zip")
put("scanner_encoding", "index.txt", "4567.xml")


def zipped(entries, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for n, data in entries:
            z.writestr(zipfile.ZipInfo(n, (2024, 3, 1, 12, 0, 0)), data, compress_type=method)
    return b.getvalue()


put("scanner_zip", "spv.zip", zipped([("4567.xml", inv), ("semnatura_4567.xml", "<Signature/>")]))
put("scanner_zip", "stored.zip", zipped([("1.xml", credit), ("2.xml", prefixed)], zipfile.ZIP_STORED))
put("scanner_zip", "nothing.zip", zipped([("readme.txt", "nu e factura")]))
put("scanner_zip", "bad-entry.zip", zipped([("9.xml", "<Invoice")]))
put("scanner_zip", "empty.zip", zipped([]))
put("scanner_zip", "not-a-zip.zip", "PK\x03\x04 truncated")


# Archives written byte by byte, for what zipfile will not write: raw entry
# names, a ZIP64 directory, sizes that lie, directory entries that share one
# record. Each entry: name (bytes), data, method (0 stored, 8 deflated),
# flags (0x800: the name is UTF-8), size (the size stated, if not the real
# one), same_as (index of an earlier entry whose record this one reuses).
def raw_zip(entries, zip64=False):
    out, central, records = b"", b"", []
    for e in entries:
        if "same_as" in e:
            off, crc, comp, size, method = records[e["same_as"]]
        else:
            data, method = e["data"], e.get("method", 8)
            if method == 8:
                c = zlib.compressobj(9, zlib.DEFLATED, -15)
                comp = c.compress(data) + c.flush()
            else:
                comp = data
            crc, size, off = zlib.crc32(data), e.get("size", len(data)), len(out)
            extra = struct.pack("<HHQQ", 1, 16, size, len(comp)) if zip64 else b""
            out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if zip64 else 20, e.get("flags", 0), method, 0, 0x5861, crc,
                               0xFFFFFFFF if zip64 else len(comp), 0xFFFFFFFF if zip64 else size, len(e["name"]), len(extra))
            out += e["name"] + extra + comp
        records.append((off, crc, comp, size, method))
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, size, len(comp), off)
            sizes = (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
        else:
            extra, sizes = b"", (len(comp), size, off)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 45 if zip64 else 20, e.get("flags", 0), method, 0,
                               0x5861, crc, sizes[0], sizes[1], len(e["name"]), len(extra), 0, 0, 0, 0o100644 << 16, sizes[2])
        central += e["name"] + extra
    start, n = len(out), len(entries)
    out += central
    if zip64:
        end64 = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central), start)
        out += struct.pack("<IIQI", 0x07064B50, 0, end64, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), start, 0)
    return out


INV, CREDIT = inv.encode(), credit.encode()
# The fuzz target reads with caps of 128 KiB an entry and 384 KiB an archive.
CAP = 128 << 10
padded = INV.replace(b"</Invoice>", b"<!--" + b" " * (CAP - 4096) + b"--></Invoice>")
put("scanner_zip", "zip64.zip", raw_zip([{"name": b"4567.xml", "data": INV},
                                         {"name": b"4568.xml", "data": CREDIT, "method": 0}], zip64=True))
put("scanner_zip", "mixed-nested.zip", raw_zip([{"name": b"2024/", "data": b"", "method": 0},
                                                {"name": b"2024/03/4567.xml", "data": INV},
                                                {"name": b"2024/03/4568.XML", "data": CREDIT, "method": 0},
                                                {"name": b"2024/03/semnatura_4567.xml", "data": b"<Signature/>"}]))
put("scanner_zip", "raw-names.zip", raw_zip([{"name": b"factur\x82 \xe9.xml", "data": INV},
                                             {"name": b"dir\\sub\\\xa4.xml", "data": CREDIT, "method": 0}]))
# Marked UTF-8 but not: the whole archive is refused.
put("scanner_zip", "bad-utf8-name.zip", raw_zip([{"name": b"\xc3\x28\xff.xml", "data": CREDIT, "flags": 0x800}]))
# Four names for one record of almost 128 KiB: the archive's total runs out
# at the fourth.
put("scanner_zip", "overlap-over-total.zip", raw_zip([{"name": b"a.xml", "data": padded}] +
                                                     [{"name": b"%c.xml" % c, "same_as": 0} for c in b"bcd"]))
# The same with a stated size that lies: the total runs out while the
# fourth is read.
put("scanner_zip", "overlap-lying.zip", raw_zip([{"name": b"a.xml", "data": padded, "size": 100}] +
                                                [{"name": b"%c.xml" % c, "same_as": 0} for c in b"bcd"]))
put("scanner_zip", "entry-over-cap.zip", raw_zip([{"name": b"big.xml", "data": padded + b" " * 8192},
                                                  {"name": b"small.xml", "data": INV}]))
put("scanner_zip", "lying-size.zip", raw_zip([{"name": b"lies.xml", "data": padded + b" " * 8192, "size": 100},
                                              {"name": b"4567.xml", "data": INV, "size": 1 << 30}]))

listing = """{"mesaje":[{"data_creare":"05.10.2023 14:11:08","cif":"1234567","id_solicitare":"5001","detalii":"Factura cu id_incarcare=5001 emisa de cif_emitent=1234567 pentru cif_beneficiar=7654321","tip":"FACTURA PRIMITA","id":"3001"},
{"data_creare":"31.12.2023 23:59:59","cif":"RO 1","id_solicitare":null,"detalii":"Erori","tip":"ERORI FACTURA","id":"3002"}],
"serial":"1234AA","cui":"1234567,7654321","titlu":"Lista Mesaje disponibile din ultimele 60 zile"}"""
put("spv_records", "listing.json", listing)
put("spv_records", "no-messages.json", '{"eroare":"Nu exista mesaje in ultimele 60 zile","titlu":"Lista Mesaje"}')
put("spv_records", "error-record.json", '{"eroare":"Pentru id=3001 nu aveti drept de descarcare","titlu":"Descarcare mesaj"}')
put("spv_records", "wrong-type.json", '{"mesaje":{"id":1}}')
put("spv_records", "date.txt", "29.02.2024 00:00:00")

put("duk_config", "etoken.cfg", "# SafeNet\n[PKCS11]\nlibrary = /usr/lib/libeTPkcs11.so\nslot=+1\n")
put("duk_config", "relative.cfg", "Library=../lib/./x/../pkcs11.so\r\nSlotListIndex = -0\r\n")
put("duk_config", "no-library.cfg", "slot=99999999999999999999\n")
put("duk_config", "bad-slot.cfg", "library=/a\nslot=1x\n")

config = """{
  "devices": {
    "0123456789abcdef0123456789abcdef01234567": {"id": "0123456789abcdef0123456789abcdef01234567", "reader": "SafeNet eToken 5100 [eToken 5110 SC] 00 00",
      "hardware_name": "Token", "friendly_name": "Ana", "friendly_name_confirmed": true, "atr": "3bd518", "last_seen": "2024-03-01T10:00:00Z"}
  },
  "pkcs11": {"module_path": "/usr/lib/libeTPkcs11.so", "config_path": "/etc/eToken.conf", "slot": 1, "poll_days": 60, "poll_interval_minutes": 30, "personal_cnp": "1800101221144"},
  "last_message_ids": {"0123456789abcdef0123456789abcdef01234567": "3001"},
  "zarn_upload_cifs": {"1234567": true},
  "zarn_last_sync": "2024-03-01T10:00:00Z",
  "last_poll_unix": 1709287200000,
  "last_fetch_unix": {"softcert:ab": 1709287200000},
  "enabled_soft_certs": {"ab": true},
  "auto_poll_enabled": true,
  "downloads_dir": "/home/ana/SPV",
  "saga_incasari": {"genereaza": true, "firme": [{"cif": "RO1234567", "nume": "Firma", "reguli": [{"directie": "emise", "serie": "FCT", "cont": "5311"}]}]},
  "ignored_cifs": {"7654321": true}
}
"""
put("config_json", "full.json", config)
put("config_json", "empty.json", "{}")
put("config_json", "wrong-types.json", '{"pkcs11":"nope","saga_incasari":42,"cif":null}')
put("config_json", "nulls.json", '{"devices":null,"pkcs11":{"slot":null},"last_seen":null}')

put("upload_config", "upload.ini", '[upload]\nupload_url = "https://up.example.invalid/api"\nupload_token=abc\n; note\n')
put("upload_config", "no-url.ini", "# nothing\nupload_token=x\n")

# device_names: per reader a flags byte, then length-prefixed reader name,
# status name, ATR and attribute.
def reader(flags, *fields):
    out = bytes([flags])
    for f in fields:
        out += bytes([len(f)]) + f
    return out


put("device_names", "one.bin", reader(0, b"SafeNet Token JC 0", b"SafeNet Token JC 0", bytes.fromhex("3bd518008131fe7d8073c82110f4"), b"0A1B2C3D\x00"))
put("device_names", "attr-fails.bin", reader(1, b"Reader", b"", b"\x3b\x00", b""))
put("device_names", "two.bin", reader(0, b" A ", b"a", b"\x3b", b"  \x00\x00") + reader(0, b"B", b"B\xff", b"", b"\xc3\x28"))

for n, j in {
    "text.json": '{"object":"SpvService","method":"Text","args":["ă"]}',
    "ints.json": '[2147483647, true]',
    "unsigned.json": '[4294967295, 255, -9223372036854775808]',
    "floats.json": '[3.0, 1e300]',
    "texts.json": '[["a","b"]]',
    "nested.json": '[[[1,2],[3.5]]]',
    "map.json": '[{"a":1,"b":18446744073709551615}]',
    "maybe.json": '[null, "x"]',
    "record.json": '[{"cif":"RO1","days":-1}]',
    "none.json": "[]",
    "qualified.json": '{"object":"main.SpvService","method":"Any","args":[{"deep":[[[[{}]]]]}]}',
}.items():
    put("bridge_args", n, j)

body = '{"object":"SpvService","method":"Add","args":[2,3]}'
for n, r in {
    "call.http": f"POST /api/call HTTP/1.1\r\nHost: @HOST@\r\nAuthorization: Bearer @TOKEN@\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n{body}",
    "call-chunked.http": "POST /api/call HTTP/1.1\r\nHost: @HOST@\r\nAuthorization: Bearer @TOKEN@\r\nTransfer-Encoding: chunked\r\n\r\n"
    + f"{len(body):x}\r\n{body}\r\n0\r\n\r\n",
    "call-echo.http": 'POST /api/call HTTP/1.1\r\nHost: @HOST@\r\nOrigin: http://@HOST@\r\nAuthorization: Bearer @TOKEN@\r\nContent-Length: 58\r\n\r\n{"object":"main.SpvService","method":"Echo","args":[["x"]]}',
    "no-token.http": f"POST /api/call HTTP/1.1\r\nHost: @HOST@\r\nContent-Length: {len(body)}\r\n\r\n{body}",
    "bad-host.http": "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n",
    "page.http": "GET /efactura?x=1 HTTP/1.1\r\nHost: @HOST@\r\n\r\nGET /assets/app-1234.js HTTP/1.1\r\nHost: @HOST@\r\nConnection: close\r\n\r\n",
    "events-no-token.http": "GET /api/events?token=wrong HTTP/1.1\r\nHost: @HOST@\r\n\r\n",
    "bad-origin.http": "GET / HTTP/1.1\r\nHost: @HOST@\r\nOrigin: http://evil.example\r\n\r\n",
    "range.http": "GET /index.html HTTP/1.1\r\nHost: @HOST@\r\nRange: bytes=0-3,5-\r\n\r\n",
}.items():
    put("serve_request", n, r)

# A limit byte (its value less 8), the search text, a newline, the cursor.
for n, s in {
    "text": b"\x0dfactura\n",
    "one-letter": b"\x09a\n",
    "wildcard": b"\x0a100%\n",
    "not-utf8": b"\x0b\xff\xfe\n",
    "quotes": b'\x0c"c"\n',
    "foreign-cursor": b"\x0c\nc1.0123456789abcdef.1.32",
    "zero-limit": b"\x00\n",
    "big-limit": b"\xff\n",
}.items():
    put("message_page", n, s)
