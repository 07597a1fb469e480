/*
 * Binds code and resources by number alone, so a value has to stay the same wherever it is used.
 */
#pragma once
// Identifiers of the launcher's resources and controls.

#define IDI_STARTGATE 128
#define IDD_STARTGATE_DIALOG 102

#define IDB_ENGLISH 134
#define IDB_CHINESE 135
#define IDB_FRENCH 136
#define IDB_ITALIAN 137
#define IDB_GERMAN 138
#define IDB_PORTUGUESE 139
#define IDB_SPANISH 140
#define IDB_CLOSE 141

#define IDC_ENGLISH 1001
#define IDC_SPANISH 1003
#define IDC_CHINESE 1004
#define IDC_CAPTION 90210
