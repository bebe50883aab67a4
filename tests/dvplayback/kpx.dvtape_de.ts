<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>KVDSDvTapeDlg</name>
    <message>
        <source>Playback Tool</source>
        <translation>Wiedergabewerkzeug</translation>
    </message>
    <message>
        <source>-Select Device-</source>
        <translation>-Gerät wählen-</translation>
    </message>
</context>
</TS>
