// Script language and plug-in host.
