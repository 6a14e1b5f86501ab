; The Windows installer of Brovik Tarvel Server. It puts the program and its data files
; into Program Files and adds the uninstaller with its entry under Add/Remove Programs;
; it registers no service and no logon task (the program's own installer commands do
; that). The uninstaller first removes the services that the program finds, so that no
; service is left pointing at a deleted program, and keeps the data folder (settings,
; documents, logs) where it is.
;
; makensis -DVERSION=<version> -DPROGRAM=<brovik-tarvel-server.exe> -DRESOURCES=<folder>
;          -DOUTFILE=<installer.exe> brovik-tarvel-server.nsi
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!define PRODUCT "Brovik Tarvel Server"
!define PUBLISHER "Brovik"
!define EXECUTABLE "brovik-tarvel-server.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BrovikTarvelServer"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetOutPath "$INSTDIR\bin"
  File "/oname=${EXECUTABLE}" "${PROGRAM}"
  ; The program looks its data files up in share\brovik-tarvel beside its bin folder;
  ; the desktop entry is the Linux window's.
  SetOutPath "$INSTDIR\share\brovik-tarvel\resources"
  File /r /x desktop "${RESOURCES}/*"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\${EXECUTABLE}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; A service left behind would point at a program that is gone: when the services
  ; cannot all be removed, the program stays so that the administrator can retry.
  IfFileExists "$INSTDIR\bin\${EXECUTABLE}" 0 remove_files
  DetailPrint "Removing the services of ${PRODUCT}"
  ClearErrors
  ExecWait '"$INSTDIR\bin\${EXECUTABLE}" --remove-all-services' $0
  IfErrors 0 +2
    StrCpy $0 "not started"
  StrCmp $0 "0" remove_files
  MessageBox MB_ICONSTOP|MB_OK "The services of ${PRODUCT} could not be removed (exit code $0), so the program stays installed. Run $\"$INSTDIR\bin\${EXECUTABLE}$\" --remove-all-services as an administrator to see why, then uninstall again." /SD IDOK
  SetErrorLevel 2
  Abort

remove_files:
  Delete "$INSTDIR\bin\${EXECUTABLE}"
  RMDir "$INSTDIR\bin"
  RMDir /r "$INSTDIR\share\brovik-tarvel"
  RMDir "$INSTDIR\share"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
