; The setup program of Kestrune for a shop's Windows PC (NSIS, built by
; scripts/build-windows-setup). It puts the uploader, kestrune-admin and
; 7-Zip into the point-of-sale application's folder, writes kestrune.ini
; with the credentials encoded, and registers an uninstaller that removes
; what it installed and never the backups, the run log or the ledger.
;
; Silent: kestrune-setup.exe /S /ACCESSKEY=... /SECRET=... [/HOST=...]
;         [/REGION=...] [/SIGNATURE=2|4|auto] [/USESSL=S|N] [/REPLACEINI] /D=FOLDER
; Defined by the build: VERSION, ARCH, PAYLOAD (a folder with kestrune.exe,
; kestrune-admin.exe and 7-Zip\), OUTFILE.

Unicode true
SetCompressor /SOLID lzma
Name "Kestrune ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel admin
InstallDir "C:\Morvessa"
; A second setup goes where the first one went.
InstallDirRegKey HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune" "InstallLocation"
BrandingText "Kestrune ${VERSION} (${ARCH})"

!include "MUI2.nsh"
!include "nsDialogs.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrune"

Var AccessKey
Var Secret
Var Host
Var Region
Var Signature
Var UseSSL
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
  StrCpy $ReplaceIni "0"
  ${GetParameters} $0
  !insertmacro OptionInto "/ACCESSKEY=" $AccessKey
  !insertmacro OptionInto "/SECRET=" $Secret
  !insertmacro OptionInto "/HOST=" $Host
  !insertmacro OptionInto "/REGION=" $Region
  !insertmacro OptionInto "/SIGNATURE=" $Signature
  !insertmacro OptionInto "/USESSL=" $UseSSL
  StrCpy $1 "/REPLACEINI"
  Call OptionValue
  ${IfNot} ${Errors}
    StrCpy $ReplaceIni "1"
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
  ; An existing kestrune.ini stays unless the installer says to replace it.
  ; Whether it is written, and with what, is settled before any file is put
  ; in place, so that a refusal leaves the folder as it was.
  StrCpy $R9 "0"
  ${IfNot} ${FileExists} "$INSTDIR\kestrune.ini"
  ${OrIf} $ReplaceIni == "1"
    StrCpy $R9 "1"
    ${If} $AccessKey == ""
    ${OrIf} $Secret == ""
      MessageBox MB_ICONSTOP "Faltan las credenciales (/ACCESSKEY= y /SECRET=)." /SD IDOK
      SetErrorLevel 2
      Abort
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
      MessageBox MB_ICONSTOP "Las credenciales solo pueden tener letras, cifras y signos ASCII." /SD IDOK
      SetErrorLevel 2
      Abort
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
    FileWrite $R0 "[Setup]$\r$\n7zipModo=N$\r$\n[S3]$\r$\n"
    FileWrite $R0 "AccessKeyId=$R1$\r$\nSecretKey=$R2$\r$\n"
    FileWrite $R0 "Host=$Host$\r$\nUseSSL=$UseSSL$\r$\nRegion=$Region$\r$\nSignature=$Signature$\r$\n"
    FileClose $R0
    ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\kestrune.ini.new", w "$INSTDIR\kestrune.ini", i 9) i .r0'
    ${If} $0 == 0
      MessageBox MB_ICONSTOP "No se pudo escribir $INSTDIR\kestrune.ini." /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
    ; The uninstaller removes the file only when a setup wrote it.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "IniWritten" "1"
  ${EndIf}

  WriteUninstaller "$INSTDIR\kestrune-uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kestrune"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kestrune"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\kestrune-uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\kestrune-uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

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
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "IniWritten"
  ${If} $0 == "1"
    Delete "$INSTDIR\kestrune.ini"
  ${EndIf}
  Delete "$INSTDIR\kestrune-uninstall.exe"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
