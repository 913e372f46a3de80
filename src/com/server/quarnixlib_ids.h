// Identifiers of the automation server QuarnixLib: its type library, application, classes
// and their default interfaces.
#pragma once

#include "com/comtypes.h"

extern const GUID LIBID_QuarnixLib;
extern const GUID APPID_QuarnixLib;

extern const CLSID CLSID_Quarnix;
extern const CLSID CLSID_DatabaseMember;
extern const CLSID CLSID_DatabaseMemberList;
extern const CLSID CLSID_ObjectField;
extern const CLSID CLSID_FieldList;
extern const CLSID CLSID_Index;
extern const CLSID CLSID_IndexList;
extern const CLSID CLSID_IndexSegment;
extern const CLSID CLSID_IndexSegmentList;
extern const CLSID CLSID_TableSchema;
extern const CLSID CLSID_DatabaseObject;
extern const CLSID CLSID_TransactionInfo;

extern const IID IID_IQuarnix;
extern const IID IID_IDatabaseMember;
extern const IID IID_IDatabaseMemberList;
extern const IID IID_IObjectField;
extern const IID IID_IFieldList;
extern const IID IID_IIndex;
extern const IID IID_IIndexList;
extern const IID IID_IIndexSegment;
extern const IID IID_IIndexSegmentList;
extern const IID IID_ITableSchema;
extern const IID IID_IDatabaseObject;
extern const IID IID_ITransactionInfo;
