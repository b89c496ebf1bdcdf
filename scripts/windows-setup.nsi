; The setup program of Kestrune for a shop's Windows PC (NSIS, built by
; scripts/build-windows-setup). It puts the uploader, kestrune-admin and
; 7-Zip into the point-of-sale application's folder, writes kestrune.ini
; with the credentials encoded, and registers an uninstaller that removes
; what it installed and never the backups, the run log or the ledger.
;
; Silent: kestrune-setup.exe /S /ACCESSKEY=... /SECRET=... [/HOST=...]
;         [/REGION=...] [/SIGNATURE=2|4|auto] [/USESSL=S|N] [/SEVENZIP=S|N]
;         [/VOLUMEMB=1..4095] [/REPLACEINI] /D=FOLDER
; FOLDER must hold the host's Morvessa.exe.config. Each folder installed
; into has an Add/Remove Programs entry of its own.
; Defined by the build: VERSION, ARCH, PAYLOAD (a folder with kestrune.exe,
; kestrune-admin.exe and 7-Zip\), OUTFILE.

Unicode true
SetCompressor /SOLID lzma
Name "Kestrune ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
InstallDir "C:\Morvessa"
; A second setup goes where the last one went.
InstallDirRegKey HKLM "Software\Kestrune" "LastInstallLocation"
BrandingText "Kestrune ${VERSION} (${ARCH})"

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_ROOT "Software\Microsoft\Windows\CurrentVersion\Uninstall"
; The single entry of earlier setups, taken over by a setup into its folder.
!define OLD_UNINSTALL_KEY "${UNINSTALL_ROOT}\Kestrune"
; The event log's source of the runs' entries; its texts are in kestrune.exe.
!define EVENT_SOURCE_KEY "SYSTEM\CurrentControlSet\Services\EventLog\Application\Kestrune"

Var AccessKey
Var Secret
Var Host
Var Region
Var Signature
Var UseSSL
Var SevenZip
Var VolumeMb
Var UninstallKey
Var ReplaceIni
Var IniExists
Var Dialog
Var FieldAccessKey
Var FieldSecret
Var FieldHost
Var FieldRegion
Var FieldSignature
Var FieldUseSSL
Var FieldReplace

!define MUI_ABORTWARNING
!define MUI_DIRECTORYPAGE_TEXT_TOP "Elija la carpeta de la aplicación de punto de venta (la de Morvessa.exe y Morvessa.exe.config). Kestrune, kestrune-admin, 7-Zip y kestrune.ini se instalan allí."
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
Page custom SettingsPage SettingsLeave
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

; $0: a credential in; $1: its kestrune.ini form out (two hexadecimal digits
; a byte, blank-separated, each byte XOR 0x40), as kestrune-admin encode gives.
; The error flag is set when the credential holds anything but printable
; ASCII, which no S3 service issues and which this encoding cannot carry.
Function EncodeCredential
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  ClearErrors
  StrCpy $1 ""
  StrLen $2 $0
  StrCpy $3 0
  ${While} $3 < $2
    StrCpy $4 $0 1 $3
    ; The character's code: the printable ASCII letter that is the same.
    StrCpy $5 32
    ${Do}
      IntFmt $6 "%c" $5
      ${If} $6 S== $4
        ${ExitDo}
      ${EndIf}
      IntOp $5 $5 + 1
    ${LoopUntil} $5 > 126
    ${If} $5 > 126
      SetErrors
    ${EndIf}
    IntOp $5 $5 ^ 0x40
    IntFmt $6 "%02X" $5
    ${If} $1 == ""
      StrCpy $1 $6
    ${Else}
      StrCpy $1 "$1 $6"
    ${EndIf}
    IntOp $3 $3 + 1
  ${EndWhile}
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
FunctionEnd

; $0: the command line's parameters; $1: an option with its "=" ("/SECRET=");
; $2 out: its value, which runs to the next " /" or the end (quotes around
; the whole option are taken off). The error flag is set when it is absent.
; NSIS's own GetOptions cuts a value at its first "/", and secret keys hold
; "/" often.
Function OptionValue
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  ClearErrors
  StrLen $4 $1
  StrLen $6 $0
  StrCpy $3 0
  StrCpy $2 ""
  ${Do}
    ${If} $3 >= $6
      SetErrors
      ${ExitDo}
    ${EndIf}
    StrCpy $5 $0 $4 $3
    StrCpy $7 ""
    ${If} $3 > 0
      IntOp $7 $3 - 1
      StrCpy $7 $0 1 $7
    ${EndIf}
    ; An option starts the line or follows a blank or an opening quote.
    ${If} $7 != ""
    ${AndIf} $7 != " "
    ${AndIf} $7 != '"'
      StrCpy $5 ""
    ${EndIf}
    ${If} $5 == $1
      IntOp $3 $3 + $4
      ${Do}
        StrCpy $5 $0 2 $3
        ${If} $5 == " /"
        ${OrIf} $3 >= $6
          ${ExitDo}
        ${EndIf}
        StrCpy $5 $0 1 $3
        StrCpy $2 "$2$5"
        IntOp $3 $3 + 1
      ${Loop}
      ; Blanks before the next option, and the closing quote of "/X=a b".
      ${Do}
        StrCpy $5 $2 1 -1
        ${If} $5 == " "
          StrCpy $2 $2 -1
        ${ElseIf} $5 == '"'
        ${AndIf} $7 == '"'
          StrCpy $2 $2 -1
          StrCpy $7 ""
        ${Else}
          ${ExitDo}
        ${EndIf}
      ${Loop}
      ${ExitDo}
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
FunctionEnd

; $0: a message for whoever runs the setup: a box when it runs with its
; pages, standard error (the console it was started from) when silent.
Function Say
  ${If} ${Silent}
    System::Call 'kernel32::AttachConsole(i -1)'
    System::Call 'kernel32::GetStdHandle(i -12) p .r1'
    ${If} $1 != 0
    ${AndIf} $1 != -1
      StrLen $2 "$0$\r$\n"
      System::Call 'kernel32::WriteFile(p r1, m "$0$\r$\n", i r2, *i .r3, p 0)'
    ${EndIf}
  ${Else}
    MessageBox MB_ICONSTOP "$0"
  ${EndIf}
FunctionEnd

; Refuses with $0 as the reason: status 2, nothing put in place.
!macro Refuse MESSAGE
  StrCpy $0 "${MESSAGE}"
  Call Say
  SetErrorLevel 2
  Abort
!macroend

; $INSTDIR's entry in Add/Remove Programs: "Kestrune C:/Morvessa" (a
; registry key's name cannot hold "\"), so that each folder has its own.
!macro FolderKey
  StrCpy $UninstallKey ""
  StrLen $1 $INSTDIR
  StrCpy $2 0
  ${While} $2 < $1
    StrCpy $3 $INSTDIR 1 $2
    ${If} $3 == "\"
      StrCpy $3 "/"
    ${EndIf}
    StrCpy $UninstallKey "$UninstallKey$3"
    IntOp $2 $2 + 1
  ${EndWhile}
  StrCpy $UninstallKey "${UNINSTALL_ROOT}\Kestrune $UninstallKey"
!macroend

!macro OptionInto NAME VAR
  StrCpy $1 "${NAME}"
  Call OptionValue
  ${IfNot} ${Errors}
    StrCpy ${VAR} $2
  ${EndIf}
!macroend

Function .onInit
  StrCpy $Host "s3.amazonaws.com"
  StrCpy $Region "us-east-1"
  StrCpy $Signature "auto"
  StrCpy $UseSSL "S"
  StrCpy $SevenZip "N"
  StrCpy $VolumeMb "50"
  StrCpy $ReplaceIni "0"
  ${GetParameters} $0
  !insertmacro OptionInto "/ACCESSKEY=" $AccessKey
  !insertmacro OptionInto "/SECRET=" $Secret
  !insertmacro OptionInto "/HOST=" $Host
  !insertmacro OptionInto "/REGION=" $Region
  !insertmacro OptionInto "/SIGNATURE=" $Signature
  !insertmacro OptionInto "/USESSL=" $UseSSL
  !insertmacro OptionInto "/SEVENZIP=" $SevenZip
  !insertmacro OptionInto "/VOLUMEMB=" $VolumeMb
  StrCpy $1 "/REPLACEINI"
  Call OptionValue
  ${IfNot} ${Errors}
    StrCpy $ReplaceIni "1"
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  ${IfNot} ${FileExists} "$INSTDIR\Morvessa.exe.config"
    MessageBox MB_ICONEXCLAMATION "$INSTDIR no tiene Morvessa.exe.config: elija la carpeta de la aplicación de punto de venta."
    Abort
  ${EndIf}
FunctionEnd

Function SettingsPage
  !insertmacro MUI_HEADER_TEXT "Servicio S3" "Dónde se guardan las copias y con qué credenciales."
  StrCpy $IniExists "0"
  ${If} ${FileExists} "$INSTDIR\kestrune.ini"
    StrCpy $IniExists "1"
  ${EndIf}
  nsDialogs::Create 1018
  Pop $Dialog
  ${NSD_CreateLabel} 0 2u 80u 10u "Access key id"
  Pop $0
  ${NSD_CreateText} 85u 0 210u 12u $AccessKey
  Pop $FieldAccessKey
  ${NSD_CreateLabel} 0 20u 80u 10u "Secret key"
  Pop $0
  ${NSD_CreatePassword} 85u 18u 210u 12u $Secret
  Pop $FieldSecret
  ${NSD_CreateLabel} 0 38u 80u 10u "Servicio (host[:puerto])"
  Pop $0
  ${NSD_CreateText} 85u 36u 210u 12u $Host
  Pop $FieldHost
  ${NSD_CreateLabel} 0 56u 80u 10u "Región"
  Pop $0
  ${NSD_CreateText} 85u 54u 100u 12u $Region
  Pop $FieldRegion
  ${NSD_CreateLabel} 0 74u 80u 10u "Firma"
  Pop $0
  ${NSD_CreateDropList} 85u 72u 60u 40u ""
  Pop $FieldSignature
  ${NSD_CB_AddString} $FieldSignature "auto"
  ${NSD_CB_AddString} $FieldSignature "4"
  ${NSD_CB_AddString} $FieldSignature "2"
  ${NSD_CB_SelectString} $FieldSignature $Signature
  ${NSD_CreateCheckbox} 85u 92u 210u 12u "Conexión cifrada (https)"
  Pop $FieldUseSSL
  ${If} $UseSSL == "S"
    ${NSD_Check} $FieldUseSSL
  ${EndIf}
  ${NSD_CreateCheckbox} 85u 110u 210u 12u "Reemplazar el kestrune.ini existente"
  Pop $FieldReplace
  ${If} $IniExists == "0"
    EnableWindow $FieldReplace 0
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function SettingsLeave
  ${NSD_GetText} $FieldAccessKey $AccessKey
  ${NSD_GetText} $FieldSecret $Secret
  ${NSD_GetText} $FieldHost $Host
  ${NSD_GetText} $FieldRegion $Region
  ${NSD_GetText} $FieldSignature $Signature
  ${NSD_GetState} $FieldUseSSL $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $UseSSL "S"
  ${Else}
    StrCpy $UseSSL "N"
  ${EndIf}
  ${NSD_GetState} $FieldReplace $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $ReplaceIni "1"
  ${EndIf}
  ${If} $IniExists == "0"
  ${OrIf} $ReplaceIni == "1"
    ${If} $AccessKey == ""
    ${OrIf} $Secret == ""
      MessageBox MB_ICONEXCLAMATION "Escriba el access key id y la secret key."
      Abort
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "Kestrune"
  ; Everything that can refuse the setup is settled before any file is put
  ; in place, so that a refusal leaves the folder as it was.
  ${IfNot} ${FileExists} "$INSTDIR\Morvessa.exe.config"
    !insertmacro Refuse "$INSTDIR no tiene Morvessa.exe.config: no es la carpeta de la aplicación de punto de venta."
  ${EndIf}
  ${If} $SevenZip != "S"
  ${AndIf} $SevenZip != "N"
    !insertmacro Refuse "/SEVENZIP= lleva S o N, no '$SevenZip'."
  ${EndIf}
  ; A volume size of 1 to 4095 MiB, written as a plain decimal number: the
  ; number read back must be the text given.
  IntOp $4 $VolumeMb + 0
  IntFmt $5 "%d" $4
  ${If} $5 != $VolumeMb
  ${OrIf} $4 < 1
  ${OrIf} $4 > 4095
    !insertmacro Refuse "/VOLUMEMB= lleva un tamaño de 1 a 4095 MiB, no '$VolumeMb'."
  ${EndIf}
  ; An existing kestrune.ini stays unless the installer says to replace it.
  StrCpy $R9 "0"
  ${IfNot} ${FileExists} "$INSTDIR\kestrune.ini"
  ${OrIf} $ReplaceIni == "1"
    StrCpy $R9 "1"
    ${If} $AccessKey == ""
    ${OrIf} $Secret == ""
      !insertmacro Refuse "Faltan las credenciales (/ACCESSKEY= y /SECRET=)."
    ${EndIf}
    StrCpy $0 $AccessKey
    Call EncodeCredential
    StrCpy $R1 $1
    ${IfNot} ${Errors}
      StrCpy $0 $Secret
      Call EncodeCredential
      StrCpy $R2 $1
    ${EndIf}
    ${If} ${Errors}
      !insertmacro Refuse "Las credenciales solo pueden tener letras, cifras y signos ASCII."
    ${EndIf}
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "${PAYLOAD}\kestrune.exe"
  File "${PAYLOAD}\kestrune-admin.exe"
  SetOutPath "$INSTDIR\7-Zip"
  File "${PAYLOAD}\7-Zip\7z.exe"
  File "${PAYLOAD}\7-Zip\7zCon.sfx"
  File "${PAYLOAD}\7-Zip\License.txt"
  SetOutPath "$INSTDIR"

  ${If} $R9 == "1"
    ; Written beside and then moved over the old one, so that a failure
    ; midway never leaves a run without its settings.
    FileOpen $R0 "$INSTDIR\kestrune.ini.new" w
    FileWrite $R0 "[Setup]$\r$\n7zipModo=$SevenZip$\r$\nTamañoParte=$VolumeMb$\r$\n[S3]$\r$\n"
    FileWrite $R0 "AccessKeyId=$R1$\r$\nSecretKey=$R2$\r$\n"
    FileWrite $R0 "Host=$Host$\r$\nUseSSL=$UseSSL$\r$\nRegion=$Region$\r$\nSignature=$Signature$\r$\n"
    FileClose $R0
    ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\kestrune.ini.new", w "$INSTDIR\kestrune.ini", i 9) i .r0'
    ${If} $0 == 0
      !insertmacro Refuse "No se pudo escribir $INSTDIR\kestrune.ini."
    ${EndIf}
  ${EndIf}

  !insertmacro FolderKey
  ; An earlier setup's single entry for this same folder becomes its own.
  ReadRegStr $0 HKLM "${OLD_UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    ReadRegStr $1 HKLM "${OLD_UNINSTALL_KEY}" "IniWritten"
    DeleteRegKey HKLM "${OLD_UNINSTALL_KEY}"
    ${If} $1 == "1"
      WriteRegStr HKLM "$UninstallKey" "IniWritten" "1"
    ${EndIf}
  ${EndIf}
  ${If} $R9 == "1"
    ; The uninstaller removes the file only when a setup wrote it.
    WriteRegStr HKLM "$UninstallKey" "IniWritten" "1"
  ${EndIf}
  WriteUninstaller "$INSTDIR\kestrune-uninstall.exe"
  WriteRegStr HKLM "$UninstallKey" "DisplayName" "Kestrune ($INSTDIR)"
  WriteRegStr HKLM "$UninstallKey" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "$UninstallKey" "Publisher" "Kestrune"
  WriteRegStr HKLM "$UninstallKey" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "$UninstallKey" "UninstallString" '"$INSTDIR\kestrune-uninstall.exe"'
  WriteRegStr HKLM "$UninstallKey" "QuietUninstallString" '"$INSTDIR\kestrune-uninstall.exe" /S'
  WriteRegDWORD HKLM "$UninstallKey" "NoModify" 1
  WriteRegDWORD HKLM "$UninstallKey" "NoRepair" 1
  WriteRegStr HKLM "Software\Kestrune" "LastInstallLocation" "$INSTDIR"
  ; Each run writes one entry to the Application log (Event Viewer, the
  ; monitoring agents that read it). One source for the machine: the last
  ; installation's program gives the texts.
  WriteRegExpandStr HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile" "$INSTDIR\kestrune.exe"
  WriteRegDWORD HKLM "${EVENT_SOURCE_KEY}" "TypesSupported" 7
SectionEnd

Function un.onInit
  !insertmacro FolderKey
FunctionEnd

Section "Uninstall"
  ; What the setup put here, and nothing else: the backups, the run log,
  ; the ledger and the host's configuration stay.
  Delete "$INSTDIR\kestrune.exe"
  Delete "$INSTDIR\kestrune-admin.exe"
  Delete "$INSTDIR\kestrune.lock"
  Delete "$INSTDIR\7-Zip\7z.exe"
  Delete "$INSTDIR\7-Zip\7zCon.sfx"
  Delete "$INSTDIR\7-Zip\License.txt"
  RMDir "$INSTDIR\7-Zip"
  ReadRegStr $0 HKLM "$UninstallKey" "IniWritten"
  ${If} $0 == "1"
    Delete "$INSTDIR\kestrune.ini"
  ${EndIf}
  Delete "$INSTDIR\kestrune-uninstall.exe"
  DeleteRegKey HKLM "$UninstallKey"
  ReadRegStr $0 HKLM "${EVENT_SOURCE_KEY}" "EventMessageFile"
  ${If} $0 == "$INSTDIR\kestrune.exe"
    DeleteRegKey HKLM "${EVENT_SOURCE_KEY}"
  ${EndIf}
  ReadRegStr $0 HKLM "Software\Kestrune" "LastInstallLocation"
  ${If} $0 == $INSTDIR
    DeleteRegValue HKLM "Software\Kestrune" "LastInstallLocation"
    DeleteRegKey /ifempty HKLM "Software\Kestrune"
  ${EndIf}
SectionEnd
