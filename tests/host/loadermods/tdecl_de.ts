<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>TDecl</name>
    <message>
        <source>A declared effect</source>
        <translation>Ein deklarierter Effekt – übersetzt</translation>
    </message>
    <message>
        <source>Mode</source>
        <translation>Modus</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation></translation>
    </message>
</context>
</TS>
