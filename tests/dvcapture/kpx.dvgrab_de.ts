<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>KVDSDvGrabDlg</name>
    <message>
        <source>Capture Tool</source>
        <translation>Aufnahmewerkzeug</translation>
    </message>
    <message>
        <source>Capture Settings</source>
        <translation>Aufnahmeeinstellungen</translation>
    </message>
</context>
</TS>
