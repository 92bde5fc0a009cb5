#!/usr/bin/python3
"""Writes N e-Factura invoices made from the shared UBL samples into a folder:
distinct numbers, a third of them inside ZIP archives of 50 (with a signature
entry, as SPV delivers them)."""
import os
import re
import sys
import zipfile

src, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
samples = []
for name in sorted(os.listdir(src)):
    if not name.lower().endswith(".xml") or name.startswith("FT "):
        continue
    with open(os.path.join(src, name), "rb") as f:
        data = f.read()
    if b"xsd:Invoice-2" in data or b"xsd:CreditNote-2" in data:
        samples.append(data)
id_re = re.compile(rb"(<cbc:ID>)([^<]*)(</cbc:ID>)")
os.makedirs(out, exist_ok=True)


def invoice(i):
    data = samples[i % len(samples)]
    # Only the document's own number (the first cbc:ID) changes.
    return id_re.sub(lambda m: m.group(1) + b"BENCH-%06d" % i + m.group(3), data, count=1)


zipped = n // 3
archive = None
for i in range(n):
    if i < zipped:
        if i % 50 == 0:
            if archive:
                archive.close()
            archive = zipfile.ZipFile(os.path.join(out, "F_%d_bench.zip" % (i // 50)), "w", zipfile.ZIP_DEFLATED)
            archive.writestr("semnatura_%d.xml" % i, b"<Signature/>")
        archive.writestr("%d.xml" % (4000000000 + i), invoice(i))
    else:
        with open(os.path.join(out, "inv_%06d.xml" % i), "wb") as f:
            f.write(invoice(i))
if archive:
    archive.close()
