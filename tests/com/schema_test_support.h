// Helpers of the tests of the QuarnixLib schema objects and search keys: objects made directly
// (with a module lock of the test's own), schema objects filled through their interfaces, and a
// database of the engine in a folder of its own.
#pragma once

#include "com/com_test_support.h"
#include "com/server/schemaobject.h"
#include "com/server/searchkeys.h"
#include "com/variant_support.h"
#include "platform/testhooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace schematest {

// Owned BSTRs, VARIANTs of each kind of value, UTF-16 texts.
using namespace comtest;

// An owned interface pointer.
template <class I> class Ref {
public:
    Ref() = default;
    explicit Ref(I* p) : p_(p) {}
    ~Ref() { Reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    void Reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }
    I** Out() {
        Reset();
        return &p_;
    }
    I* operator->() const { return p_; }
    I* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    I* p_ = nullptr;
};

inline std::u16string Name(IObjectField* field) {
    BSTR name = nullptr;
    EXPECT_EQ(field->get_name(&name), S_OK);
    std::u16string out = name ? std::u16string(name, SysStringLen(name)) : u"<null>";
    SysFreeString(name);
    return out;
}

// A field description: type, name and (for SUB_TABLE) sub-fields.
struct FieldSpec {
    uint32_t type;
    const char16_t* name;
    std::vector<FieldSpec> subFields;
};

// Appends the fields to a list through its interface, sub-fields at every level.
inline void AddFields(IFieldList* list, const std::vector<FieldSpec>& fields) {
    for (const FieldSpec& spec : fields) {
        Ref<IObjectField> field;
        Bstr name(spec.name);
        ASSERT_EQ(list->Add(spec.type, 0, spec.type == CQuarnix::ARRAY ? 6 : 0, name, nullptr, field.Out()),
                  S_OK);
        if (!spec.subFields.empty()) {
            Ref<IFieldList> sub;
            ASSERT_EQ(field->get_subFields(sub.Out()), S_OK);
            AddFields(sub.get(), spec.subFields);
        }
    }
}

struct IndexSpec {
    uint8_t type;
    std::vector<std::pair<int32_t, uint32_t>> segments; // field, mode
};

// A new table schema object with these fields and indexes.
inline void MakeSchema(ComModuleLock* module, const char16_t* table, const std::vector<FieldSpec>& fields,
                       const std::vector<IndexSpec>& indexes, uint32_t flags, Ref<ITableSchema>* out) {
    CTableSchemaImpl* schema = nullptr;
    ASSERT_EQ(NewComObject(module, &schema), S_OK);
    Ref<ITableSchema> held(schema);
    Bstr name(table);
    ASSERT_EQ(schema->put_tableName(name), S_OK);
    ASSERT_EQ(schema->put_flags(flags), S_OK);
    Ref<IFieldList> list;
    ASSERT_EQ(schema->get_fields(list.Out()), S_OK);
    AddFields(list.get(), fields);
    Ref<IIndexList> indexList;
    ASSERT_EQ(schema->get_indexes(indexList.Out()), S_OK);
    for (const IndexSpec& spec : indexes) {
        Ref<IIndex> index;
        ASSERT_EQ(indexList->Add(0, spec.type, 0, 0, 0, nullptr, index.Out()), S_OK);
        Ref<IIndexSegmentList> segments;
        ASSERT_EQ(index->get_segments(segments.Out()), S_OK);
        for (const auto& [field, mode] : spec.segments) {
            Ref<IIndexSegment> segment;
            ASSERT_EQ(segments->Add(field, mode, segment.Out()), S_OK);
        }
    }
    *out->Out() = held.get();
    held.get()->AddRef();
}

// A new database in a folder of its own, removed with everything the engine left behind.
class Database {
public:
    explicit Database(const char* what) {
        static int counter = 0;
        folder_ = std::filesystem::temp_directory_path() /
                  ("quarn-schema-" + std::string(what) + "-" + std::to_string(getpid()) + "-" +
                   std::to_string(++counter));
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        control_ = Wide((folder_ / "db.qsc").string());
        EXPECT_EQ(q.CreateDatabase(control_.c_str()), 0u) << Error();
    }
    ~Database() {
        q.EndTransaction();
        q.CloseDatabase();
        std::vector<std::u16string> names = {control_};
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            if (entry.path().extension() == ".qst") names.push_back(Wide(entry.path().string()));
        for (const std::u16string& path : names) {
            std::u16string name = u"Global\\" + path;
            platform_test::RemoveNamedMutex(name.c_str());
            name.back() = u'2';
            platform_test::RemoveNamedMutex(name.c_str());
            name.back() = u'l';
            platform_test::RemoveNamedMutex(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string Error() {
        const char16_t* text = nullptr;
        q.GetErrorMessage(&text);
        return U8(text ? text : u"");
    }
    // The table's schema block as the engine gives it.
    std::vector<unsigned char> Schema(unsigned tableId) {
        unsigned size = 0;
        EXPECT_EQ(q.GetTableSchema(tableId, nullptr, &size), 0u) << Error();
        std::vector<unsigned char> block(size);
        EXPECT_EQ(q.GetTableSchema(tableId, reinterpret_cast<CQuarnix::Schema*>(block.data()), nullptr), 0u)
            << Error();
        return block;
    }
    static std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

    CQuarnix q;

private:
    std::filesystem::path folder_;
    std::u16string control_;
};

inline const CQuarnix::Schema* AsSchema(const std::vector<unsigned char>& block) {
    return reinterpret_cast<const CQuarnix::Schema*>(block.data());
}

} // namespace schematest
