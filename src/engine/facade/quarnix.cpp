// The engine object: its record, assignment, version and last error text.
//
// Objects assigned from one another share one record (and with it the open database and the
// open-table tree): the record counts the objects that hold it and is closed and destroyed
// with the last of them.  Objects that share a record must be used by one thread at a time.
#include "core/checksum.h"
#include "core/frame.h"

namespace {

// Lets go of the object's record; the last object that held it closes the database and
// destroys it.
void ReleaseRecord(CQuarnix& object) {
    MetaData* record = CQuarnixAccess::Record(object);
    if (!record) return;
    if (record->shareCount > 1) {
        --record->shareCount;
    } else {
        object.CloseDatabase();
        delete record;
    }
    CQuarnixAccess::SetRecord(object, nullptr);
}

} // namespace

CQuarnix::CQuarnix() : metaData(nullptr), openTables(nullptr) {
    CQuarnixAccess::SetRecord(*this, new (std::nothrow) MetaData);
}

CQuarnix::~CQuarnix() {
    ReleaseRecord(*this);
}

CQuarnix& CQuarnix::operator=(const CQuarnix& other) {
    MetaData* shared = CQuarnixAccess::Record(other);
    if (shared != CQuarnixAccess::Record(*this)) {
        if (shared) ++shared->shareCount;
        ReleaseRecord(*this);
    }
    CQuarnixAccess::SetRecord(*this, shared);
    return *this;
}

unsigned long long CQuarnix::Version() {
    return ENGINE_VERSION;
}

unsigned long long CQuarnix::GetErrorMessage(const char16_t** text) {
    if (!text) return 7;
    const MetaData* record = CQuarnixAccess::Record(*this);
    if (!record)
        *text = u"Database is not initialised";
    else
        *text = record->errorText ? record->errorText : u"No error message";
    return 0;
}
