# cmake -DDIST=<folder> -DOUT=<file.cpp> -P embed_assets.cmake
# Writes a C++ file that links every file under DIST into the executable
# (through the assembler's .incbin) with a table of their paths.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(asm "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  set(abs "${DIST}/${rel}")
  string(REPLACE "\\" "\\\\" esc "${abs}")
  string(REPLACE "\"" "\\\"" esc "${esc}")
  # The assembler string is inside a C++ string literal: escape once more.
  string(REPLACE "\\" "\\\\" esc2 "${esc}")
  string(REPLACE "\"" "\\\"" esc2 "${esc2}")
  file(SIZE "${abs}" size)
  string(APPEND asm
    "  \".balign 16\\n\"\n"
    "  \"norvane_ui_${i}:\\n\"\n"
    "  \".incbin \\\"${esc}\\\"\\n\"\n"
    "  \".byte 0\\n\"\n")
  string(REPLACE "\\" "\\\\" path "/${rel}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(APPEND table "    {\"${path}\", norvane_ui_${i}, ${size}ul},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(decls "")
set(k 0)
while(k LESS i)
  string(APPEND decls "extern const unsigned char norvane_ui_${k}[];\n")
  math(EXPR k "${k} + 1")
endwhile()
if(i EQUAL 0)
  set(table "    {nullptr, nullptr, 0ul},\n")
endif()
set(content "// Generated from ${DIST}; do not edit.
#include \"shell/assets.h\"

// Read-only data is .rodata in ELF, .rdata in PE; COFF has no .previous.
#ifdef _WIN32
#define NORVANE_RODATA \".section .rdata,\\\"dr\\\"\\n\"
#define NORVANE_RODATA_END \".text\\n\"
#else
#define NORVANE_RODATA \".section .rodata\\n\"
#define NORVANE_RODATA_END \".previous\\n\"
#endif

__asm__(
  NORVANE_RODATA
${asm}  NORVANE_RODATA_END);

extern \"C\" {
${decls}
extern const norvane::shell::EmbeddedFile norvane_embedded_files[] = {
${table}};
extern const unsigned long norvane_embedded_count = ${i};
}

static const bool norvane_embedded_registered =
    norvane::shell::Assets::RegisterEmbedded(norvane_embedded_files, norvane_embedded_count);
")
file(WRITE "${OUT}" "${content}")
