// Wendal: the scripting engine.
//
// TVariable is the one value type of the scripting language and of this library's programming
// interface.  A value holds one kind (VariableType): nothing, a Boolean, a 64-bit integer, a
// double, an 8-bit (UTF-8) text, a UTF-16 text, a byte string, a date, a UTC time, an
// operating-system handle, a reference to another value, an opaque pointer, an error message,
// or a structure whose elements are values themselves, each with a signed 64-bit index and an
// optional UTF-16 label.
//
// Storage: texts of up to 7 bytes (8-bit), 3 code units (UTF-16) and byte strings of up to 8
// bytes may live inside the value (inlineBuffer); longer data lives in heapBuffer, which the
// value owns and may keep for reuse after its kind changed.  A structure's elements are linked
// into two AVL trees of the parent: by index (value is the root) and by label (inlineBuffer is
// the root); length is the next free index.
//
// Every buffer inside a value belongs to this library: hosts build, change and destroy values
// through the members below only.  Hosts may read the fields directly (length, and for a
// BSTRING the byte pointer in value).  A default-constructed value is all zero bytes.
//
// Members report failures by their result (0, or 8 when memory ran out, 85 when an index or a
// label is already in use); none throws.  When memory runs out, an element access returns the
// value itself and a text assignment leaves an empty text.
//
// This header holds plain declarations only, so that it can be read by the scripting engine's
// header parser as well as by a C++ compiler.
#pragma once

struct FILETIME;

class TVariable {
public:
    // The kind, in the low 6 bits of the type word.  A value of a script class holds the class's
    // resource identifier (n + 1) * 64 + 14 instead, whose low 6 bits read STRUCTURE; every
    // 32-bit type word is a value of this type.
    enum VariableType : unsigned int {
        NONE = 0,
        BOOLEAN = 1,
        INTEGER = 2,
        DECIMAL = 3,
        ASTRING = 4,
        WSTRING = 5,
        BSTRING = 6,
        DATE = 7,
        UTC_TIME = 8,
        OS_HANDLE = 9,
        REFERENCE = 10,
        POINTER = 11,
        ERROR_MSG = 12,
        STRUCTURE = 14
    };

    // Format codes of ToString, SetStructure, Integer, Decimal, AString, BString and WString (the
    // script language knows them as constants of the same names); a code that a conversion does
    // not use selects its plain result.
    enum Format {
        FORMAT_PLAIN = 0,
        BINARY = 1,
        SIGNED = 2,
        INVERTED = 3,
        SIGNED_INVERTED = 4,
        TRIM = 7,
        QUOTE = 8,
        PDF_NAME = 9,
        PDF_TEXT = 10,
        PHP = 11,
        PHP_SERIALIZE = 12,
        XML = 13,
        XML_CANONICAL = 14,
        XML_VERBATIM = 15,
        JSON = 16,
        JOIN = 17,
        BASE_64 = 18,
        URL = 19,
        HTML = 20,
        CSV = 21,
        HEXADECIMAL = 24,
        TWO_DECIMAL_PLACES = 25,
        CURRENCY = 26,
        LOWER_CASE = 32,
        UPPER_CASE = 33,
        UPPER_CASE_WORDS = 35,
        ALPHANUMERIC = 36
    };

    // Search modes of FindIndex and FindLabel.
    enum SearchMode { FIRST = 0, LAST = 1, EQUALTO = 2, NEXT = 3, PREVIOUS = 4 };

    // The 8-byte words value and inlineBuffer, read by kind.
    union Word {
        bool boolean;
        long long integer;
        unsigned long long bits;
        double decimal;
        unsigned int day;
        void* pointer;
        char* text;
        char16_t* wideText;
        unsigned char* bytes;
        TVariable* element;
        unsigned char data[8];
    };

    TVariable();
    TVariable(bool boolean);
    TVariable(long long integer);
    TVariable(long integer);
    TVariable(double decimal);
    TVariable(void* pointer);
    TVariable(const char* text);
    TVariable(const unsigned char* text);
    TVariable(const char16_t* text);
    TVariable(const void* bytes, long long count);
    TVariable(const TVariable& source);
    ~TVariable();

    TVariable& operator=(bool boolean);
    TVariable& operator=(char number);
    TVariable& operator=(short number);
    TVariable& operator=(int number);
    TVariable& operator=(unsigned char number);
    TVariable& operator=(unsigned short number);
    TVariable& operator=(unsigned int number);
    TVariable& operator=(long number);
    TVariable& operator=(unsigned long number);
    TVariable& operator=(long long number);
    TVariable& operator=(unsigned long long number);
    TVariable& operator=(float number);
    TVariable& operator=(double number);
    TVariable& operator=(FILETIME time);
    TVariable& operator=(TVariable* target);
    TVariable& operator=(const char* text);
    TVariable& operator=(const unsigned char* text);
    TVariable& operator=(const char16_t* text);
    TVariable& operator=(const TVariable& source);

    // Element access: the element is created empty when missing, and a value that is not a
    // structure first becomes an empty one.  Labels are UTF-16; 8-bit labels are refused at
    // compile time.
    TVariable& operator[](long long index);
    TVariable& operator[](int index);
    TVariable& operator[](long index);
    TVariable& operator[](unsigned int index);
    TVariable& operator[](unsigned long index);
    TVariable& operator[](unsigned long long index);
    TVariable& operator[](const char16_t* label);
    TVariable& operator[](const char* label) = delete;
    TVariable& operator[](const TVariable& key);

    long long FindIndex(unsigned int mode, long long index) const;
    long long FirstIndex() const;
    long long NextIndex(long long index) const;
    const char16_t* FindLabel(unsigned int mode, const char16_t* label) const;
    const char16_t* FirstLabel() const;
    const char16_t* NextLabel(const char16_t* label) const;
    long long GetIndex() const;
    const char16_t* GetLabel() const;
    unsigned int SetIndex(long long from, long long to);
    unsigned int SetLabel(long long index, const char16_t* label, bool unindexed);
    long long Erase(const char16_t* from, const char16_t* to);
    long long Erase(long long from, long long to);
    long long Erase(long from, long to);
    long long Erase(int from, int to);

    // Deep copies of another structure's elements into this structure (0, or 8 when memory ran
    // out; what was copied stays).  CopyElements keeps the source indexes; MergeElements appends
    // unlabelled elements and assigns or appends labelled ones by label.
    unsigned int CopyElements(const TVariable* sourceRoot);
    unsigned int MergeElements(const TVariable* sourceRoot);
    // Gives this value its own copy of the label and sets the owned-label flag; a previous label
    // is not freed.  0, or 8 when memory ran out.
    unsigned int SetOwnedLabel(const char16_t* text);

    // Text forms and structured-text readers.
    TVariable ToString(unsigned int format, TVariable& options);
    TVariable ToString(unsigned int format);
    TVariable ToString(TVariable& format);
    TVariable ToString(TVariable& format, TVariable& options);
    TVariable& SetStructure(const unsigned char* text, unsigned int format, TVariable& options,
                            const unsigned char** end);
    TVariable& SetStructure(const unsigned char* text, unsigned int format);
    TVariable& SetStructure(const char16_t* text, unsigned int format, TVariable& error, const char16_t** end);
    TVariable& SetStructure(const char16_t* text, unsigned int format);
    long long Integer(unsigned int format) const;
    // The value as a day number (days since 1 January 1601) without changing it: a UTC time's
    // local date, a date or integer's low 32 bits, a decimal truncated, a text read as a date in
    // free form (monthFirst: an ambiguous first number is the month); today (UTC) otherwise.
    unsigned int Date(bool monthFirst) const;
    // Changes the value's kind in place (the argument may be a script class's type word);
    // content that the new kind cannot hold is dropped, the heap buffer is kept.
    TVariable& Cast(VariableType kind);

    // Comparison and logical operators: they never change either operand.  Numbers, texts that
    // spell numbers, dates and UTC times compare across kinds; an 8-bit text is compared with a
    // UTF-16 text as UTF-8.  Pairs that have no meaning are unequal and unordered.
    bool operator==(const TVariable& right) const;
    bool operator==(bool right) const;
    bool operator==(int right) const;
    bool operator==(unsigned int right) const;
    bool operator==(long right) const;
    bool operator==(long long right) const;
    bool operator==(double right) const;
    bool operator==(const char* right) const;
    bool operator==(const unsigned char* right) const;
    bool operator==(const char16_t* right) const;
    bool operator!=(const TVariable& right) const;
    bool operator!=(bool right) const;
    bool operator!=(int right) const;
    bool operator!=(unsigned int right) const;
    bool operator!=(long right) const;
    bool operator!=(long long right) const;
    bool operator!=(double right) const;
    bool operator!=(const char* right) const;
    bool operator!=(const unsigned char* right) const;
    bool operator!=(const char16_t* right) const;
    bool operator<(const TVariable& right) const;
    bool operator<=(const TVariable& right) const;
    bool operator>(const TVariable& right) const;
    bool operator>=(const TVariable& right) const;
    bool operator<(unsigned int right) const;
    bool operator<=(unsigned int right) const;
    bool operator>(unsigned int right) const;
    bool operator>=(unsigned int right) const;
    bool operator!() const;
    bool operator&&(const TVariable& right) const;
    bool operator||(const TVariable& right) const;

    // Arithmetic, concatenation and structure operators.  The binary forms return a new value;
    // the compound forms and ++/-- change this value.  Integer arithmetic wraps; integer division
    // or remainder by zero (and INT64_MIN / -1) gives the INTEGER 0.  + concatenates texts and
    // byte strings and merges structures, - removes the last occurrence of a text or the last
    // element equal to the right operand, * repeats a text, / counts occurrences of a text.
    TVariable operator+(const TVariable& right) const;
    TVariable operator+(int right) const;
    TVariable operator+(long right) const;
    TVariable operator+(long long right) const;
    TVariable operator+(double right) const;
    TVariable operator+(const char* right) const;
    TVariable operator+(const unsigned char* right) const;
    TVariable operator+(const char16_t* right) const;
    TVariable operator-(const TVariable& right) const;
    TVariable operator-(int right) const;
    TVariable operator-(long right) const;
    TVariable operator-(long long right) const;
    TVariable operator-(double right) const;
    TVariable operator-(const char* right) const;
    TVariable operator-(const unsigned char* right) const;
    TVariable operator-(const char16_t* right) const;
    TVariable operator-() const;
    TVariable operator*(const TVariable& right) const;
    TVariable operator/(const TVariable& right) const;
    TVariable operator%(const TVariable& right) const;
    TVariable& operator+=(const TVariable& right);
    TVariable& operator+=(int right);
    TVariable& operator+=(unsigned int right);
    TVariable& operator+=(long right);
    TVariable& operator+=(long long right);
    TVariable& operator+=(unsigned long long right);
    TVariable& operator+=(double right);
    TVariable& operator+=(const char* right);
    TVariable& operator+=(const unsigned char* right);
    TVariable& operator+=(const char16_t* right);
    TVariable& operator-=(const TVariable& right);
    TVariable& operator-=(int right);
    TVariable& operator-=(unsigned int right);
    TVariable& operator-=(long right);
    TVariable& operator-=(long long right);
    TVariable& operator-=(double right);
    TVariable& operator*=(const TVariable& right);
    TVariable& operator/=(const TVariable& right);
    TVariable& operator%=(const TVariable& right);
    TVariable& operator++();
    TVariable operator++(int);
    TVariable& operator--();
    TVariable operator--(int);

    // Bitwise and shift operators on 64-bit integers (an error message takes part by its code);
    // &= and |= also mask the first bytes of texts and byte strings.  Shift counts use their low
    // 6 bits.
    TVariable operator&(const TVariable& right) const;
    TVariable operator&(long long right) const;
    TVariable operator|(const TVariable& right) const;
    TVariable operator|(long long right) const;
    TVariable operator^(const TVariable& right) const;
    TVariable operator^(long long right) const;
    TVariable operator<<(const TVariable& right) const;
    TVariable operator<<(long long right) const;
    TVariable operator>>(const TVariable& right) const;
    TVariable operator>>(long long right) const;
    TVariable operator~() const;
    TVariable& operator&=(const TVariable& right);
    TVariable& operator&=(long long right);
    TVariable& operator|=(const TVariable& right);
    TVariable& operator|=(long long right);
    TVariable& operator^=(const TVariable& right);
    TVariable& operator^=(long long right);
    TVariable& operator<<=(const TVariable& right);
    TVariable& operator<<=(long long right);
    TVariable& operator>>=(const TVariable& right);
    TVariable& operator>>=(long long right);

    // Readers of the value as another kind, under a format code (0: plain).  The texts that
    // AString and WString return are kept by the value until it changes, is converted again or
    // is destroyed; the caller never frees them.  A caller's format must hold exactly one
    // conversion that fits the value (integers: d i u x X o c with h, l, ll, I64, I32; doubles:
    // f F e E g G; texts: s), with flags, width and precision only; any other gives the empty text.
    bool Boolean() const;
    double Decimal(unsigned int format) const;
    const char* AString(unsigned int format);
    const char* AString(const unsigned char* format);
    const char* AString(const char* format);
    TVariable BString(unsigned int format) const;
    const char16_t* WString(unsigned int format);
    const char16_t* WString(const char16_t* format);
    // The whole type word, and the kind's name through `name` when not null.
    VariableType Type(const char16_t** name) const;
    // The value as a UTC time: a date's noon, an integer as it stands, a text read as a date and
    // time in free form (monthFirst: an ambiguous first number is the month); otherwise now.
    FILETIME UTCTime(bool monthFirst) const;

    // Text and binary operations.  Positions and lengths are byte offsets (also in UTF-16
    // text); searches give -1 when nothing is found.
    TVariable Fragment(const TVariable& separator, const char16_t* zone) const;
    TVariable Fragment(const unsigned char* separator) const;
    TVariable Fragment(const char16_t* separator) const;
    TVariable Fragment(unsigned int unused, const char16_t* zone) const;
    long long Position(const TVariable& pattern, long long start, int unit) const;
    long long Position(const unsigned char* pattern, long long start) const;
    long long Position(const char16_t* pattern, long long start) const;
    TVariable StringReplace(const TVariable& find, const TVariable& replacement, long long* count) const;
    TVariable StringReplace(const unsigned char* find, const unsigned char* replacement, long long* count) const;
    TVariable StringReplace(const char16_t* find, const char16_t* replacement, long long* count) const;
    TVariable Substring(long long start, long long count) const;
    TVariable& Copy(const TVariable& source, long long offset, long long count);
    TVariable& InitBinary(long long count);
    TVariable& SetBinary(const void* data, long long count);

    // Setters: the value takes the new kind (a structure's elements are destroyed, the heap
    // buffer is kept).  SetDate() is today in local time; SetUTCTime() is now.
    TVariable& SetDate(unsigned int day);
    TVariable& SetDate(const char16_t* text, const char16_t* format);
    TVariable& SetDate();
    TVariable& SetUTCTime(FILETIME time);
    TVariable& SetUTCTime();
    TVariable& SetOSHandle(void* handle);
    // The handle of an OS_HANDLE, the target of a REFERENCE; null for every other kind.
    void* Handle() const;
    TVariable* Reference() const;

    signed char labelBalance;
    signed char indexBalance;
    unsigned short flags;
    unsigned int instanceId;
    long long index;
    long long capacity;
    unsigned int type;
    unsigned char* heapBuffer;
    char16_t* label;
    TVariable* labelLeft;
    TVariable* labelRight;
    TVariable* indexLeft;
    TVariable* indexRight;
    long long length;
    Word value;
    Word inlineBuffer;
};

// The engine object: a host configures it with numbered parameters, compiles source files or
// texts into it through the same call, runs static methods of the compiled script and reads the
// last error.  One object holds one compiled script with all its resources, the settings that
// grant the script files, folders, libraries and web hosts, four host slots and the text of the
// last error.  It belongs to one thread at a time; another thread may only set ABORT_REQUEST.
// Calls return 0 or a script or Windows error code whose message is kept as the last error.
// Destroying the object closes every handle that values of its scripts still hold.
struct HostEngine;
class CWendal {
public:
    enum Parameter : int {
        SECURITY_PROMPTS = 5,
        INCLUDE_FOLDER = 8,
        WRITE_COMPILED_FILE = 10,
        COMPILE_FILE = 11,
        COMPILE_SOURCE = 12,
        LAST_ERROR = 14,
        SCRIPT_VERSION = 15,
        TIME_FORMAT = 17,
        DATE_FORMAT = 18,
        TIME_ZONE = 19,
        FLAG_BIT_0 = 20,
        FLAG_BIT_1 = 21,
        READ_ONLY_LOCATION = 22,
        READ_WRITE_LOCATION = 23,
        TEMP_FOLDER_ACCESS = 24,
        ALL_FILES_READ_WRITE = 25,
        ALL_FILES_READ_ONLY = 26,
        ALL_WEB_LOCATIONS = 27,
        FLAG_BIT_5 = 28,
        WEB_LOCATION = 29,
        ALL_LIBRARIES = 30,
        FLAG_BIT_7 = 31,
        HEADER_MACRO = 32,
        HOST_SLOT_1 = 33,
        HOST_SLOT_2 = 34,
        HOST_SLOT_3 = 35,
        HOST_SLOT_4 = 36,
        // Value: nonzero asks the running script to stop; it stops before its next
        // instruction, and a long built-in operation (splitting, repeating, copying or
        // writing out large values) stops within a bounded number of steps, its result left
        // incomplete; the run then answers the abort code.
        ABORT_REQUEST = 37,
        HOST_METHOD = 40,
        // Text: a file of PEM certificates, or a folder of certificates named by their subject
        // hash (as `openssl rehash` names them), trusted by the socket natives' TLS connections
        // besides the system's trust store.  The path must exist; may be given several times.
        TRUST_ANCHOR_LOCATION = 41,
        // Text: the path of one native library file (not a folder) that scripts may load with
        // System::LoadLibrary, by its bare name ("quarnix" for ".../libquarnix.so") or by this
        // path.  This is the host's consent to run that library's code: it loads without
        // ALL_LIBRARIES and without a prompt, and once the script has loaded it the script may
        // also read and write memory through raw pointers (POINTER values), as ALL_LIBRARIES
        // allows.  The file is fixed when the path is set (a relative path from the current
        // folder, links followed), so a later change of folder or link never loads another
        // file; the script still asks for it by the name it was given under.  The
        // file never loads while a write grant reaches it (a READ_WRITE_LOCATION entry that is
        // the file or a link or hard link to it, a READ_WRITE_LOCATION folder that holds a name
        // of it, ALL_FILES_READ_WRITE with a file the process may write): script error 33.  The
        // same holds for every library that the load would bring in and that is not loaded
        // yet (its needed libraries, at every depth, wherever the loader would look for them:
        // RPATH, RUNPATH, LD_LIBRARY_PATH, the loader's cache, the system folders): a write
        // grant that reaches any place the loader may look refuses the load with script error
        // 33 naming that place.  May be given several times.
        LIBRARY_LOCATION = 42,
        // Pointer: the host's message box for this engine (null: none of its own), called on
        // the thread that runs the script as
        //     int box(CWendal* engine, const char16_t* text, const char16_t* caption,
        //             unsigned int style);
        // and returning the code of the button the user chose.  The host finds its own context
        // again through the engine's host slots.  The engine calls it only when SECURITY_PROMPTS
        // is set; without this handler it uses the process's one that the editor installs, and
        // with neither, every box and prompt is refused (script error 33) unshown.  It asks:
        //  - System::MessageBox(text, caption, style): the script's text and caption (empty
        //    when left out) and its style (0x2040, information icon, task modal, OK only, when
        //    left out); the buttons are those of the style's low four bits (0 OK, 1 OK Cancel,
        //    2 Abort Retry Ignore, 3 Yes No Cancel, 4 Yes No, 5 Retry Cancel).  The code the box
        //    returns (1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No) is the script's
        //    result; nothing else depends on it.
        //  - The security prompts, caption "Wendal Security Warning", style 0x1013 (system
        //    modal, error icon, Yes No Cancel).  Only Yes (6) grants, and for that one call; any
        //    other answer refuses it with script error 33.  The texts:
        //      a file that no grant covers: "Current Executing Wendal wishes to access
        //        file:-\r\n<path>\r\nTo you wish to allow this security exception?"; Yes opens
        //        that path as asked (reading, writing or creating);
        //      a library that no LIBRARY_LOCATION names, without ALL_LIBRARIES: "Current
        //        executing Wendal wishes to load library:-\r\n<name>.so.\r\nDo you wish to allow
        //        this security exception?" (when it brings in libraries not loaded yet,
        //        "With the libraries it needs:-" and their paths follow, one a line); Yes is
        //        consent to run native code, and the script
        //        may then read and write memory through raw pointers.  The library loads only
        //        from a READ_ONLY_LOCATION file entry that names it, and only while no write
        //        grant reaches the file (as for LIBRARY_LOCATION): one that a READ_WRITE_LOCATION
        //        entry names is refused with script error 33;
        //      a web host that no grant covers: "Current Executing Wendal wishes to access web
        //        location:-\r\nhttp://<host>/.\r\nTo you wish to allow this security
        //        exception?" ("https" for TLS); Yes approves that host for the rest of the
        //        engine's life.
        //    A file on /proc or /sys is never asked for: it is refused unasked.
        MESSAGE_BOX_HANDLER = 43
    };
    CWendal();
    // Copies the settings (the parameter list), not the compiled script.
    CWendal(const CWendal& source);
    // Replaces this object's settings by a copy of the source's and drops its compiled script.
    CWendal& operator=(const CWendal& source);
    ~CWendal();

    unsigned int SetParameter(Parameter id, long long value, const char16_t* text, void* pointer);
    unsigned int GetParameter(Parameter id, long long* value, const char16_t** text, void** pointer);
    // Runs a static method (null or empty name: "main") with the host's inputs; the outputs are
    // written only on success; result (when given) receives a copy of the error on failure.
    unsigned int ExecuteStaticMethod(const char16_t* name, TVariable* inputs, unsigned short inputCount,
                                     TVariable* outputs, unsigned short outputCount, TVariable* result);
    static unsigned long long Version();

    // Error reports: the message of the code is stored as the last error; the code is returned.
    unsigned int ReportErrorCode(unsigned int code, const char16_t* text1, const char16_t* text2, int integer1,
                                 int integer2);
    unsigned int ReportWindowsError(unsigned int code, const char16_t* text1, const char16_t* text2, int integer1,
                                    int integer2);
    unsigned int ReportWindowsError(unsigned int code, const char16_t* text1, const char* text2, int integer1,
                                    int integer2);
    unsigned int ReportWindowsError(unsigned int code, const char* text1, const char* text2, int integer1,
                                    int integer2);
    // The scratch text (count 0: the whole NUL-terminated text); null when memory ran out.
    char16_t* SetScratchText(const char16_t* text, unsigned long long count);
    char16_t* AppendScratchText(const char16_t* text, unsigned long long count);
    char16_t* SetScratchTextFromSource(const char16_t* position, const char16_t* end, unsigned long long count);
    char16_t* ReserveScratchText(unsigned long long count);

    // Built-in namespaces (registered when a script first names them): 0, or 8 when memory ran
    // out.  A constant goes into the namespace record `space`, or among the global names.
    unsigned int RegisterSystemNamespace();
    unsigned int RegisterWendalNamespace();
    unsigned int RegisterMathNamespace();
    unsigned int RegisterCryptNamespace();
    unsigned int AddIntegerConstant(const char16_t* name, int value, void* space);
    unsigned int AddDecimalConstant(const char16_t* name, double value, void* space);
    unsigned int WriteCompiledFile(const char16_t* path);

private:
    HostEngine* engine;
};
