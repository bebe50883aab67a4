#pragma once
// What start-up hands over to the value-editing widgets: the widget facade's
// control entries and the preferences dialog's number dialog.
void KLWidgetsInstall();
