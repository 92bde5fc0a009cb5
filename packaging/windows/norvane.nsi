; The Windows installer: Norvane-Setup-<version>.exe, built by
; tools/windows/installer.sh from a staged folder. It installs for the
; current user only (no administrator rights) into
; %LOCALAPPDATA%\Programs\Norvane, adds a Start-menu entry and registers an
; uninstaller under HKCU. The uninstaller removes the files installed here and
; nothing of the user's: the archive, the settings and the downloads stay.
;
;   makensis -DVERSION=0.3.6 -DSTAGE=<folder> -DOUTFILE=<exe> norvane.nsi

!ifndef VERSION | STAGE | OUTFILE
  !error "VERSION, STAGE and OUTFILE must be defined"
!endif

Unicode true
; 64-bit stub: the program is 64-bit, and so is a 64-bit-only Wine.
Target amd64-unicode
; The release is LZMA; a test build may ask for the quicker zlib (the files
; and what the installer does are the same).
!ifdef FAST_COMPRESSION
  SetCompressor zlib
!else
  SetCompressor /SOLID lzma
!endif
RequestExecutionLevel user

!define APP "Norvane"
!define PUBLISHER "ZARN"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvane"
; The session start entry the program writes when the user asks for it.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${APP} ${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Norvane"
  SetOutPath "$INSTDIR"
  File "${STAGE}\norvane.exe"
  File "${STAGE}\node.exe"
  SetOutPath "$INSTDIR\typst"
  File "${STAGE}\typst\driver.js"
  File "${STAGE}\typst\typst-ts-node-compiler.win32-x64-msvc.node"
  SetOutPath "$INSTDIR\licenses"
  File "${STAGE}\licenses\*.txt"
  SetOutPath "$INSTDIR"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\norvane.exe" "" "$INSTDIR\norvane.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\norvane.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; Only what the installer put there, by name: never a recursive delete of a
; folder the user may have put files into.
Section "Uninstall"
  Delete "$INSTDIR\norvane.exe"
  ; an executable a self-update renamed aside while it ran
  Delete "$INSTDIR\norvane*.exe.old"
  Delete "$INSTDIR\node.exe"
  Delete "$INSTDIR\typst\driver.js"
  Delete "$INSTDIR\typst\typst-ts-node-compiler.win32-x64-msvc.node"
  RMDir "$INSTDIR\typst"
  Delete "$INSTDIR\licenses\*.txt"
  RMDir "$INSTDIR\licenses"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${APP}.lnk"
  ; A session start entry would start a program that is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
