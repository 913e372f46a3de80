// The automation server QuarnixLib: its identifiers, its class list and the exported entry
// points of the library.  The engine classes are listed without a creator until their
// implementations join the list; they are registered all the same.
#include "com/module.h"
#include "com/server/engineobject.h"
#include <quarnixlib.h>
#include "com/server/schemaobject.h"

namespace {

// In the order of the registration scripts.
const CoClassEntry kClasses[] = {
    {&CLSID_Quarnix, u"Quarnix", &IID_IQuarnix, u"IQuarnix", CreateComObject<CQuarnixImpl>},
    {&CLSID_DatabaseMember, u"DatabaseMember", &IID_IDatabaseMember, u"IDatabaseMember", CreateComObject<CDatabaseMemberImpl>},
    {&CLSID_DatabaseMemberList, u"DatabaseMemberList", &IID_IDatabaseMemberList, u"IDatabaseMemberList", CreateComObject<CDatabaseMemberList>},
    {&CLSID_ObjectField, u"ObjectField", &IID_IObjectField, u"IObjectField", CreateComObject<CFieldImpl>},
    {&CLSID_FieldList, u"FieldList", &IID_IFieldList, u"IFieldList", CreateComObject<CFieldList>},
    {&CLSID_Index, u"Index", &IID_IIndex, u"IIndex", CreateComObject<CIndexImpl>},
    {&CLSID_IndexList, u"IndexList", &IID_IIndexList, u"IIndexList", CreateComObject<CIndexList>},
    {&CLSID_IndexSegment, u"IndexSegment", &IID_IIndexSegment, u"IIndexSegment", CreateComObject<CIndexSegmentImpl>},
    {&CLSID_IndexSegmentList, u"IndexSegmentList", &IID_IIndexSegmentList, u"IIndexSegmentList", CreateComObject<CIndexSegmentList>},
    {&CLSID_TableSchema, u"TableSchema", &IID_ITableSchema, u"ITableSchema", CreateComObject<CTableSchemaImpl>},
    {&CLSID_DatabaseObject, u"DatabaseObject", &IID_IDatabaseObject, u"IDatabaseObject", CreateComObject<CDatabaseObjectImpl>},
    {&CLSID_TransactionInfo, u"TransactionInfo", &IID_ITransactionInfo, u"ITransactionInfo", CreateComObject<CTransactionInfoImpl>},
};

const ServerDescription kServer = {u"QuarnixLib", &LIBID_QuarnixLib, 4, 7, &APPID_QuarnixLib,
                                   kClasses, sizeof kClasses / sizeof kClasses[0]};

ServerModule gModule(kServer);

} // namespace

QUARN_COM_SERVER_EXPORTS(gModule)
