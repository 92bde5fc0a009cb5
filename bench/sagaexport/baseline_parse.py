#!/usr/bin/python3
"""The quick converter's baseline: only parse every invoice of a folder (loose
XML and ZIP entries) with xml.etree, nothing else."""
import os
import sys
import zipfile
import xml.etree.ElementTree as ET

count = 0
for root, _, files in os.walk(sys.argv[1]):
    for name in sorted(files):
        path = os.path.join(root, name)
        if name.lower().endswith(".xml"):
            ET.parse(path)
            count += 1
        elif name.lower().endswith(".zip"):
            with zipfile.ZipFile(path) as z:
                for entry in z.namelist():
                    if entry.lower().endswith(".xml") and not entry.lower().startswith("semnatura_"):
                        ET.fromstring(z.read(entry))
                        count += 1
print(count)
