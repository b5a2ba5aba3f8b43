/*
 * Declares the C entry points, with their Windows Installer names and calling convention, for an
 * install session, the package database's views and records. A caller opens a session handle and
 * reads or sets properties, target folders and feature states through it. It then opens a view on
 * the active database, executes it with an optional parameter record and fetches rows as record
 * handles. The record functions read each field as a string, an integer or a stream. The enums and
 * MSI_NULL_INTEGER are the values these functions take or return.
 */
#ifndef WINMSI_MSIQUERY_H
#define WINMSI_MSIQUERY_H

/* Windows Installer's session, database and record functions, served by
 * libWinMsi.so (see msi.h for the string and sandbox rules). */

#include "msi.h"

/* MsiEvaluateConditionW also answers MSICONDITION_ERROR when its session handle names no session,
   not only for a condition that cannot be evaluated. */
typedef enum tagMSICONDITION {
    MSICONDITION_FALSE = 0,
    MSICONDITION_TRUE = 1,
    MSICONDITION_NONE = 2,
    MSICONDITION_ERROR = 3
} MSICONDITION;

/* Passed by MsiGetFeatureCostW straight to the session's cost computation. */
typedef enum tagMSICOSTTREE {
    MSICOSTTREE_SELFONLY = 0,
    MSICOSTTREE_CHILDREN = 1,
    MSICOSTTREE_PARENTS = 2,
    MSICOSTTREE_RESERVED = 3
} MSICOSTTREE;

typedef enum tagMSIRUNMODE {
    MSIRUNMODE_ADMIN = 0,
    MSIRUNMODE_MAINTENANCE = 2,
    MSIRUNMODE_SCHEDULED = 16,
    MSIRUNMODE_ROLLBACK = 17,
    MSIRUNMODE_COMMIT = 18
} MSIRUNMODE;

/* The smallest int, used as "no integer". MsiRecordGetInteger returns it for a missing,
   non-numeric or stream field. Passed to MsiRecordSetInteger, it empties the field instead of
   storing the number. */
#define MSI_NULL_INTEGER ((int)0x80000000)

#ifdef __cplusplus
extern "C" {
#endif

/* Session. */
WINMSI_API UINT WINAPI MsiGetPropertyW(MSIHANDLE hInstall, LPCWSTR szName, LPWSTR szValueBuf, DWORD *pcchValueBuf);
WINMSI_API UINT WINAPI MsiSetPropertyW(MSIHANDLE hInstall, LPCWSTR szName, LPCWSTR szValue);
WINMSI_API MSIHANDLE WINAPI MsiGetActiveDatabase(MSIHANDLE hInstall);
WINMSI_API MSICONDITION WINAPI MsiEvaluateConditionW(MSIHANDLE hInstall, LPCWSTR szCondition);
WINMSI_API UINT WINAPI MsiFormatRecordW(MSIHANDLE hInstall, MSIHANDLE hRecord, LPWSTR szResultBuf,
                                        DWORD *pcchResultBuf);
WINMSI_API UINT WINAPI MsiDoActionW(MSIHANDLE hInstall, LPCWSTR szAction);
WINMSI_API int WINAPI MsiProcessMessage(MSIHANDLE hInstall, INSTALLMESSAGE eMessageType, MSIHANDLE hRecord);
WINMSI_API UINT WINAPI MsiGetTargetPathW(MSIHANDLE hInstall, LPCWSTR szFolder, LPWSTR szPathBuf, DWORD *pcchPathBuf);
WINMSI_API UINT WINAPI MsiSetTargetPathW(MSIHANDLE hInstall, LPCWSTR szFolder, LPCWSTR szFolderPath);
WINMSI_API UINT WINAPI MsiGetFeatureStateW(MSIHANDLE hInstall, LPCWSTR szFeature, INSTALLSTATE *piInstalled,
                                           INSTALLSTATE *piAction);
WINMSI_API UINT WINAPI MsiSetFeatureStateW(MSIHANDLE hInstall, LPCWSTR szFeature, INSTALLSTATE iState);
WINMSI_API UINT WINAPI MsiGetFeatureCostW(MSIHANDLE hInstall, LPCWSTR szFeature, MSICOSTTREE iCostTree,
                                          INSTALLSTATE iState, INT *piCost);
WINMSI_API UINT WINAPI MsiVerifyDiskSpace(MSIHANDLE hInstall);
WINMSI_API MSIHANDLE WINAPI MsiGetLastErrorRecord(void);

/* Database and views. */
WINMSI_API UINT WINAPI MsiDatabaseOpenViewW(MSIHANDLE hDatabase, LPCWSTR szQuery, MSIHANDLE *phView);
WINMSI_API UINT WINAPI MsiViewExecute(MSIHANDLE hView, MSIHANDLE hRecord);
WINMSI_API UINT WINAPI MsiViewFetch(MSIHANDLE hView, MSIHANDLE *phRecord);
WINMSI_API UINT WINAPI MsiViewClose(MSIHANDLE hView);

/* Records. */
WINMSI_API MSIHANDLE WINAPI MsiCreateRecord(UINT cParams);
WINMSI_API UINT WINAPI MsiRecordGetFieldCount(MSIHANDLE hRecord);
WINMSI_API BOOL WINAPI MsiRecordIsNull(MSIHANDLE hRecord, UINT iField);
/* A stream field is refused with ERROR_INVALID_DATATYPE rather than converted to text. */
WINMSI_API UINT WINAPI MsiRecordGetStringW(MSIHANDLE hRecord, UINT iField, LPWSTR szValueBuf, DWORD *pcchValueBuf);
WINMSI_API UINT WINAPI MsiRecordSetStringW(MSIHANDLE hRecord, UINT iField, LPCWSTR szValue);
WINMSI_API int WINAPI MsiRecordGetInteger(MSIHANDLE hRecord, UINT iField);
WINMSI_API UINT WINAPI MsiRecordSetInteger(MSIHANDLE hRecord, UINT iField, int iValue);
WINMSI_API UINT WINAPI MsiRecordDataSize(MSIHANDLE hRecord, UINT iField);
/* Reading continues where the previous call on the same field stopped. A null buffer only reports
   how many bytes are left. */
WINMSI_API UINT WINAPI MsiRecordReadStream(MSIHANDLE hRecord, UINT iField, char *szDataBuf, DWORD *pcbDataBuf);

#ifdef __cplusplus
}
#endif

#endif /* WINMSI_MSIQUERY_H */
