// Expression parser: the chain of nodes, operands and member access, the folding passes and
// call argument lists.
#include "script/compiler/expression.h"

#include "script/compiler/literals.h"
#include "script/compiler/opcodes.h"
#include "script/compiler/report.h"
#include "script/compiler/type_names.h"
#include "script/value/diagnostics.h"
#include "script/value/scanner.h"
#include "script/value/stack_guard.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

// A sub-expression at this nesting level is refused: beyond the fixed bound, or where the
// compiling thread's stack is nearly used up.
bool TooDeeplyNested(int level) {
    // The stack test is needed besides the level because the level can restart: an element of a
    // structure literal is compiled through CompileExpression, which begins again at nesting 0.
    return level > MAX_EXPRESSION_NESTING || value::StackNearItsEnd();
}

// State of one top-level expression (shared by its nested sub-expressions and arguments).
struct Parser {
    ScriptEngine* engine;
    CodeBlock* block;
    CodeBlock* scope;
    const char16_t* end;
    // Counts the nodes NewNode has made for this Parser and is checked against
    // MAX_EXPRESSION_NODES. The trial node that BuildChain drops is taken off again, while nodes
    // deleted during folding stay counted. Elements of a structure literal get a Parser, and so a
    // count, of their own.
    uint32_t nodes;
    const char16_t* start; // of the top-level expression: scanner errors are reported there
    // Sharing one vector works because ParseExpression calls FoldChain after BuildChain has
    // returned, so the nested expressions are already folded and none of them needs the vector's
    // contents any more.
    std::vector<ExpressionNode*> fold; // the folding passes' chain, reused by every sub-expression
};

bool IsAsciiLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool IsNameChar(char16_t c) {
    return IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'_';
}
// Tests the bound before reading each character, so a text cut off by `end` compares as false
// instead of being read past its end.
bool At(const char16_t* p, const char16_t* end, const char* text) {
    for (; *text; ++text, ++p)
        if (p >= end || *p != static_cast<char16_t>(*text)) return false;
    return true;
}

// Turns a code into a reported error. NO_MEMORY is reported as a Windows error without a position,
// and a scanner code is moved to the start of the top-level expression, so the `at` a caller
// passes counts for the remaining codes.
uint32_t Fail(Parser* ps, uint32_t code, const char16_t* at) {
    if (code == NO_MEMORY) return ReportWindowsError(ps->engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    if (code >= SCAN_END_OF_TEXT && code <= SCAN_OUTPUT_FULL) at = ps->start;
    return ReportAtPosition(ps->engine, code, at, ps->end);
}

// Mind the order of the two results: here the token's start comes before the position after it,
// while ScanTokenW takes them the other way round.
uint32_t Token(const char16_t* p, const char16_t* end, const char16_t** start, const char16_t** after) {
    return ScanTokenW(p, end, after, start, nullptr);
}

// Makes a zeroed node, so its links start out null. On failure it returns null with the reported
// error in *status; on success *status is left as it was, so callers test the pointer. The node
// belongs to nobody until the caller links it into the chain.
ExpressionNode* NewNode(Parser* ps, const char16_t* at, uint32_t* status) {
    if (++ps->nodes > MAX_EXPRESSION_NODES) {
        *status = Fail(ps, SCRIPT_ILLEGAL_TOKEN, at);
        return nullptr;
    }
    ExpressionNode* node = new (std::nothrow) ExpressionNode{};
    if (!node) *status = Fail(ps, NO_MEMORY, at);
    else node->position = at;
    return node;
}

// True for an operator that has not yet received its operands. Once a folding pass sets `left`,
// the same node counts as an operand, which is how "(a + b)" can stand inside a larger chain
// without its "+" being folded a second time.
bool IsOperatorNode(const ExpressionNode* n) {
    return n && !n->isVariable && !n->isMemberSelector && n->code >= EXPR_ASSIGN && !n->left;
}
// Level 0 binds tightest, and FoldChain runs the levels upward. The bit operators sit below the
// comparisons, so "a & b == c" groups as "a & (b == c)": "==" is level 4 and "&" is level 5.
int InfixLevel(uint32_t code) {
    switch (code) {
    case OP_MULTIPLY: case OP_DIVIDE: case OP_MODULO: return 0;
    case OP_ADD: case OP_SUBTRACT: return 1;
    case OP_SHIFT_LEFT: case OP_SHIFT_RIGHT: return 2;
    case OP_LESS: case OP_LESS_EQUAL: case OP_GREATER: case OP_GREATER_EQUAL: return 3;
    case OP_EQUAL: case OP_NOT_EQUAL: return 4;
    case OP_BIT_AND: return 5;
    case OP_BIT_XOR: return 6;
    case OP_BIT_OR: return 7;
    case EXPR_AND: return 8;
    case EXPR_XOR: return 9;
    case EXPR_OR: return 10;
    default: return -1;
    }
}

// The operators, longest spelling first where one is a prefix of another.
struct OperatorSpelling {
    char first; // text[0], kept beside the entry so that a scan of the table reads no text
    const char* text;
    uint32_t code;
};
constexpr OperatorSpelling Op(const char* text, uint32_t code) {
    return {text[0], text, code};
}
// BuildChain takes the first match, so moving "<" ahead of "<<=" would split that operator. A
// compound assignment is numbered one above its plain form, as with "+" 99 and "+=" 100;
// IsAssignmentOperator builds these codes from OP_FORM_LEFT, so the two must agree. "++", "--" and
// ":" are missing because BuildChain handles them itself.
constexpr OperatorSpelling OPERATORS[] = {
    Op("<<=", 130), Op(">>=", 133), Op("<<", 129), Op("<=", 74),  Op("<", 71),   Op(">>", 132), Op(">=", 80),
    Op(">", 77),    Op("==", 65),   Op("=", 64),   Op("!=", 68),  Op("&&", 83),  Op("&=", 121), Op("&", 120),
    Op("||", 86),   Op("|=", 124),  Op("|", 123),  Op("^^", 89),  Op("^=", 127), Op("^", 126),  Op("+=", 100),
    Op("+", 99),    Op("-=", 103),  Op("-", 102),  Op("*=", 106), Op("*", 105),  Op("/=", 109), Op("/", 108),
    Op("%=", 112),  Op("%", 111),   Op("?", 135),
};

uint32_t ParseExpression(Parser* ps, const char16_t* position, const char16_t** outEnd, ExpressionNode** link,
                         int nesting);
uint32_t ParseMemberAccess(Parser* ps, ExpressionNode* node, const char16_t* p, const char16_t** out, int nesting);
uint32_t ParseArgumentNodes(Parser* ps, ExpressionNode* node, const char16_t* position, const char16_t** outEnd,
                            int nesting, bool wordMode = false);

// Frees a path and the key expressions in it. A step without a key has a null tree, which
// DeleteExpressionNode accepts. Labels are pooled strings and are not freed here.
void FreeSteps(PathStep* step) {
    while (step) {
        PathStep* next = step->next;
        DeleteExpressionNode(step->tree, true);
        delete step;
        step = next;
    }
}

// ---- Names ---------------------------------------------------------------------------------

// Looks the name up in *tree, creating a placeholder constant or method when missing.
uint32_t FindOrCreate(ScriptEngine* engine, WStrAVLTree** tree, const std::u16string& name, uint32_t ownerId,
                      bool call, ScriptResource** out) {
    // An existing entry is returned whatever its kind, even if `call` asks for a method, so the
    // caller has to check the kind.
    if ((*out = FindName(*tree, name.c_str()))) return 0;
    ScriptResource* created = nullptr;
    if (call) {
        MethodResource* method = nullptr;
        if (uint32_t status = NewMethodResource(engine, name.c_str(), RESOURCE_STATIC_METHOD, ownerId, &method))
            return status;
        created = method;
    } else {
        ConstantResource* constant = nullptr;
        if (uint32_t status = NewConstantResource(engine, name.c_str(), ownerId, &constant)) return status;
        created = constant;
    }
    // The tree is given the resource's own name, since the caller's string may be gone once the
    // statement has been compiled.
    if (AddName(tree, created->name, created) != 0)
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    *out = created;
    return 0;
}

// The tree in which the name's last part lives: its namespace's members, else (unless written
// "::name") the members of the scope's type, else the global name tree.
uint32_t FindNameTree(ScriptEngine* engine, const CodeBlock* scope, const std::u16string& name,
                      size_t lastSeparator, bool global, bool nativeNamespace, const char16_t* at,
                      const char16_t* end, WStrAVLTree*** tree, uint32_t* ownerId, std::u16string* last) {
    *tree = &engine->names;
    *ownerId = 0;
    *last = name;
    // For "A::B::c" lastSeparator is 4: the namespace is "A::B", and skipping the two colons
    // leaves "c". Without a separator, a name used inside a type is looked up among that type's
    // members alone; if it is missing there, FindOrCreate puts the placeholder there too and does
    // not fall back on the global tree.
    if (lastSeparator != std::u16string::npos) {
        DefinedVariableResource* space = nullptr;
        if (uint32_t status = FindNamespace(engine, name.substr(0, lastSeparator), nativeNamespace, at, end, &space))
            return status;
        *tree = &space->members;
        *ownerId = space->Id();
        *last = name.substr(lastSeparator + 2);
    } else if (scope->thisType && !global) {
        *tree = &scope->thisType->members;
        *ownerId = scope->thisType->Id();
    }
    return 0;
}

// A resource name at p (its first identifier is [p, after)), with `global` when written "::name".
uint32_t ParseResourceName(Parser* ps, ExpressionNode* node, const char16_t* p, const char16_t* after, bool global,
                           const char16_t** out, int nesting) {
    std::u16string name;
    size_t lastSeparator = std::u16string::npos;
    const char16_t* q = after;
    if (uint32_t status = ReadQualifiedName(ps->engine, p, after, ps->end, &name, &lastSeparator, &q)) return status;
    WStrAVLTree** tree = nullptr;
    uint32_t ownerId = 0;
    std::u16string last;
    if (uint32_t status =
            FindNameTree(ps->engine, ps->scope, name, lastSeparator, global, true, p, ps->end, &tree, &ownerId, &last))
        return status;
    const char16_t *s, *a;
    // Looks one token ahead, because the "(" decides whether a missing name becomes a method or a
    // constant. At the end of the text Token fails and `s` is not read, so the name counts as a
    // plain value.
    const bool call = Token(q, ps->end, &s, &a) == 0 && *s == u'(';
    ScriptResource* resource = nullptr;
    if (uint32_t status = FindOrCreate(ps->engine, tree, last, ownerId, call, &resource)) return status;
    if (call) {
        // FindOrCreate may have found an older entry under this name; a constant or a type cannot
        // be called.
        if (resource->kind != RESOURCE_STATIC_METHOD && resource->kind != RESOURCE_LIBRARY_METHOD)
            return Fail(ps, SCRIPT_ILLEGAL_TOKEN, p);
        node->code = EXPR_STATIC_CALL;
        node->baseWord = resource->Id();
        return ParseArgumentNodes(ps, node, s, out, nesting);
    }
    if (IsConstantKind(resource->kind)) {
        node->code = OP_SET_CONSTANT;
        node->value.int32 = static_cast<int32_t>(resource->Id());
    } else if (IsTypeResource(resource)) {
        // A type's name used as a value stands for the type's id, as a 32-bit integer.
        node->code = OP_SET_INT32;
        node->value.int32 = static_cast<int32_t>(resource->Id());
    } else {
        return Fail(ps, SCRIPT_ILLEGAL_TOKEN, p);
    }
    *out = q;
    return 0;
}

// Tries the special words first, then the scope's variables, then the resource names. A variable
// goes on to ParseMemberAccess; a resource is finished by ParseResourceName, and what follows it
// is left to ParseSelectors.
uint32_t ParseName(Parser* ps, ExpressionNode* node, const char16_t* p, const char16_t** out, int nesting) {
    bool reference = false, global = false;
    const char16_t* at = p;
    if (*p == u'&') reference = true, ++p;
    else if (At(p, ps->end, "::")) global = true, p += 2;
    const char16_t* after = p;
    if (after < ps->end && (IsAsciiLetter(*after) || *after == u'_'))
        while (after < ps->end && IsNameChar(*after)) ++after;
    if (after == p) return Fail(ps, SCRIPT_ILLEGAL_TOKEN, at);
    const size_t length = after - p;
    const std::u16string_view name(p, length);
    // A signed 64-bit value leaves room for -1 as "not found" beside the whole range of 32-bit
    // operand words.
    int64_t word = -1;
    // "error" is tested before the variables, so a variable of that name cannot be reached here.
    // Where the scope has no `this`, the word is looked up like any other name. A bare "null" was
    // already taken by ParseOperand, which is why it needs "&" or "::" here.
    if (name == u"error") word = OPERAND_ERROR;
    else if (!ps->scope->noThis && name == u"this") word = OPERAND_THIS;
    else if ((reference || global) && name == u"null") word = OPERAND_NULL;
    else word = FindVariableSlot(ps->scope, p, length);
    if (word < 0) {
        // "&" asks for the variable itself, so it cannot be put before a constant, a type or a
        // method.
        if (reference) return Fail(ps, SCRIPT_ILLEGAL_TOKEN, at);
        return ParseResourceName(ps, node, p, after, global, out, nesting);
    }
    node->baseWord = static_cast<uint32_t>(word) | (reference ? OPERAND_RAW : 0);
    return ParseMemberAccess(ps, node, after, out, nesting);
}

// ---- Operands ------------------------------------------------------------------------------

uint32_t CompileLiteralElement(ScriptEngine* engine, CodeBlock* block, void* data, const char16_t** position,
                               const char16_t* end, std::basic_string<uint32_t>* operand) {
    // Callback through which TranslateStructureLiteral compiles an element that is an expression.
    // `data` is the scope ParseOperand put into the context, and *position is both where the
    // element starts and where its end is stored.
    return CompileExpression(engine, block, static_cast<CodeBlock*>(data), operand, false, *position, end, position,
                             nullptr);
}

// Reads one literal or name into the node. If no operand starts here it returns 0 with the node's
// code and isVariable still zero, which BuildChain takes as the end of the expression. The order
// of the tests matters: decimals come before integers, so that "1.5" is not read as 1, and the
// literal prefixes L, u and B come before names, since they are letters too.
uint32_t ParseOperand(Parser* ps, ExpressionNode* node, const char16_t* p, const char16_t** out, int nesting) {
    const char16_t* end = ps->end;
    ScriptEngine* engine = ps->engine;
    while (p < end && scan::IsWhiteSpace(p, end)) ++p;
    *out = p;
    if (p >= end) return 0;
    const char16_t* q = p;
    // The character after the word is checked so that a name such as "nullable" is not cut into
    // "null" and a rest.
    if (At(p, end, "null") && !(p + 4 < end && IsNameChar(p[4]))) {
        node->code = OP_SET_NULL;
        *out = p + 4;
        return 0;
    }
    if (IsBooleanAheadW(p, end)) {
        if (uint32_t status = ReadBooleanW(p, end, &q, &node->value.boolean)) return Fail(ps, status, p);
        node->code = OP_SET_BOOLEAN;
    } else if (IsDecimalAheadW(p, end)) {
        if (uint32_t status = ReadDecimalW(p, end, &q, &node->value.decimal)) return Fail(ps, status, p);
        node->code = OP_SET_DOUBLE;
    } else if (IsIntegerAheadW(p, end, nullptr, true)) {
        if (uint32_t status = ReadInt64W(p, end, &q, &node->value.int64)) return Fail(ps, status, p);
        // The smallest type that holds the value is chosen: 2147483647 becomes an INT32 and
        // 2147483648 an INT64. For the small form the value is stored again as its 32-bit pattern,
        // so that -1 is kept as 0xFFFFFFFF rather than sign-extended to 64 bits.
        const bool small = node->value.int64 >= INT32_MIN && node->value.int64 <= INT32_MAX;
        node->code = small ? OP_SET_INT32 : OP_SET_INT64;
        if (small) node->value.bits = static_cast<uint32_t>(static_cast<int32_t>(node->value.int64));
    } else if (IsDateLiteralAheadW(p, end)) {
        if (uint32_t status = ReadDateLiteralW(p, end, &q, &node->value.int32)) return Fail(ps, status, p);
        node->code = OP_SET_DATE;
    } else if (IsUTCTimeLiteralAheadW(p, end)) {
        if (uint32_t status = ReadUTCTimeLiteralW(p, end, &q, &node->value.int64)) return Fail(ps, status, p);
        node->code = OP_SET_UTC_TIME;
    } else if ((*p == u'L' || *p == u'u') && p + 1 < end && p[1] == u'"') {
        // The string parsers leave their result in engine->scratchText, which the next literal
        // overwrites. The text therefore has to be pooled before anything else is parsed, and the
        // node keeps the pooled pointer.
        if (uint32_t status = ParseWStringLiteral(engine, p, end, &q)) return status;
        if (!(node->value.text = PoolWStringLiteral(engine, engine->scratchText))) return Fail(ps, NO_MEMORY, p);
        node->code = OP_SET_WSTRING;
    } else if (*p == u'"') {
        if (uint32_t status = ParseAStringLiteral(engine, p, end, &q)) return status;
        const char* text = reinterpret_cast<const char*>(engine->scratchText);
        if (!(node->value.text = PoolAStringLiteral(engine, text))) return Fail(ps, NO_MEMORY, p);
        node->code = OP_SET_ASTRING;
    } else if (*p == u'B' && p + 1 < end && (p[1] == u'X' || p[1] == u'x')) {
        if (uint32_t status = ParseBStringLiteral(engine, p, end, &q)) return status;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(engine->scratchText);
        if (!(node->value.text = PoolBStringLiteral(engine, bytes))) return Fail(ps, NO_MEMORY, p);
        node->code = OP_SET_BSTRING;
    } else if (*p == u'[' || *p == u'{') {
        const ExpressionContext context{CompileLiteralElement, ps->scope, ps->scope};
        char16_t* text = nullptr;
        // The translator takes the address of its start position, so it gets a copy and `p`
        // remains the place for the error report.
        const char16_t* start = p;
        if (uint32_t status = TranslateStructureLiteral(engine, ps->block, &context, &start, end, &q, &text))
            return status;
        node->value.text = PoolWStringLiteral(engine, text);
        // The translated text is an array this function owns. It is deleted before the result of
        // the pooling is tested, so that the failing path releases it as well.
        delete[] text;
        if (!node->value.text) return Fail(ps, NO_MEMORY, p);
        node->code = OP_SET_STRUCTURE;
    } else if (IsAsciiLetter(*p) || *p == u'_' || *p == u'&' || At(p, end, "::")) {
        return ParseName(ps, node, p, out, nesting);
    } else {
        return 0; // no operand starts here
    }
    *out = q;
    return 0;
}

// ---- Member access -------------------------------------------------------------------------

PathStep* AppendStep(ExpressionNode* node, uint32_t kind) {
    // Adds the step at the tail, so the path keeps its written order: "x.a[2]" gives the label "a"
    // and then the index 2. Null means out of memory, which is not reported here but by the
    // caller.
    PathStep* step = new (std::nothrow) PathStep{};
    if (!step) return nullptr;
    step->kind = kind;
    PathStep** link = &node->steps;
    while (*link) link = &(*link)->next;
    *link = step;
    return step;
}

// The source range has no terminating NUL, so it is copied into a string before it is pooled.
uint32_t PoolLabel(Parser* ps, const char16_t* s, const char16_t* e, const char16_t** out) {
    const std::u16string text(s, e);
    if (!(*out = PoolWStringLiteral(ps->engine, text.c_str()))) return Fail(ps, NO_MEMORY, s);
    return 0;
}

// ".name" at p (the '.' already seen at dot).
uint32_t ParseMemberName(Parser* ps, ExpressionNode* node, const char16_t* dot, const char16_t** out, bool* ended,
                         int nesting) {
    const char16_t *s, *a;
    if (uint32_t status = Token(dot + 1, ps->end, &s, &a)) return Fail(ps, status, dot);
    if (!IsAsciiLetter(*s)) return Fail(ps, SCRIPT_ILLEGAL_TOKEN, s);
    // These words read a property of the value instead of a member. A member that bears one of
    // these names can still be written as ["type"], which ParseSubscript turns into a label step.
    static constexpr struct {
        const char16_t* name;
        uint32_t code;
    } SELECTORS[] = {{u"reference", OP_GET_REFERENCE}, {u"type", OP_GET_TYPE}, {u"length", OP_GET_LENGTH},
                     {u"index", OP_GET_INDEX},         {u"label", OP_GET_LABEL}};
    const std::u16string_view name(s, a - s);
    for (const auto& selector : SELECTORS)
        if (name == selector.name) {
            // A selector closes the node, because its code says what to do at the end of the path.
            // In "x.type.name" the rest, ".name", goes into a new node made by ParseSelectors,
            // which later takes this one as its left operand.
            node->code = selector.code;
            *out = a;
            *ended = true;
            return 0;
        }
    // The label is stored before it is known whether a call follows. If one does, this last step
    // holds the method's name.
    PathStep* step = AppendStep(node, STEP_LABEL);
    if (!step) return Fail(ps, NO_MEMORY, s);
    if (uint32_t status = PoolLabel(ps, s, a, &step->value.label)) return status;
    const char16_t *n, *na;
    // The end of the text is no error here, as the label is already complete. Any other scanner
    // error is met again, and reported, by the caller that reads the next token.
    if (Token(a, ps->end, &n, &na) != 0) {
        *out = a;
        return 0;
    }
    if (*n == u'(') {
        node->code = EXPR_CALL_NAMED;
        *ended = true;
        return ParseArgumentNodes(ps, node, n, out, nesting);
    }
    if (!At(n, ps->end, "::")) {
        *out = a;
        return 0;
    }
    // x.A::B::m( : the class A::B and the method m.
    std::u16string className(s, a), method;
    const char16_t* q = n;
    for (;;) {
        const char16_t *ms, *ma;
        if (Token(q + 2, ps->end, &ms, &ma) != 0 || !IsAsciiLetter(*ms)) return Fail(ps, SCRIPT_ILLEGAL_TOKEN, q);
        // The last name read is held back as the method and joins the class once another one
        // follows. For "x.A::B::m(" className starts as "A"; the first round sets method to "B",
        // the second makes className "A::B" and method "m", and the "(" ends the loop.
        if (!method.empty()) className += u"::" + method;
        method.assign(ms, ma);
        if (Token(ma, ps->end, &n, &na) != 0) return Fail(ps, SCRIPT_ILLEGAL_TOKEN, ma);
        if (*n == u'(') break;
        if (!At(n, ps->end, "::")) return Fail(ps, SCRIPT_ILLEGAL_TOKEN, n);
        q = n;
    }
    const int32_t type = ResolveTypeName(ps->engine, className.c_str(), true);
    if (type < 0) return Fail(ps, type == TYPE_NAME_UNKNOWN ? NO_MEMORY : SCRIPT_ILLEGAL_TOKEN, s);
    node->classType = static_cast<uint32_t>(type);
    // Until now the step held the first part of the class name, "A" in the example; the call needs
    // the method's name there.
    if (!(step->value.label = PoolWStringLiteral(ps->engine, method.c_str()))) return Fail(ps, NO_MEMORY, s);
    node->code = EXPR_CALL_NAMED_IN_CLASS;
    *ended = true;
    return ParseArgumentNodes(ps, node, n, out, nesting);
}

// "[...]" at open.  `fault` is the code of a subscript that names nothing or lacks its "]".
uint32_t ParseSubscript(Parser* ps, ExpressionNode* node, const char16_t* open, const char16_t** out, int nesting,
                        uint32_t fault = SCRIPT_ILLEGAL_TOKEN) {
    const char16_t* end = ps->end;
    const char16_t *s, *a;
    if (uint32_t status = Token(open + 1, end, &s, &a)) return Fail(ps, status, open);
    if (*s == u']') return Fail(ps, fault == SCRIPT_ILLEGAL_TOKEN ? SCRIPT_INVALID_PARAMETER : fault, open);
    // The step is linked into the node before its content is parsed, so whatever a failure leaves
    // behind is freed together with the node.
    PathStep* step = AppendStep(node, STEP_KEY);
    if (!step) return Fail(ps, NO_MEMORY, open);
    const char16_t* q = nullptr;
    const char16_t *cs, *ca;
    // The short forms apply when the literal is the whole subscript: "[3]" becomes an index, while
    // "[3 + i]" fails the test for "]" and is parsed as an expression from the start again.
    if (IsIntegerAheadW(s, end, &q, false) && Token(q, end, &cs, &ca) == 0 && *cs == u']') {
        step->kind = STEP_INDEX;
        // A string that fails to parse or is not directly followed by "]" falls through to the
        // expression parser. A plain quoted string is read as wide text here, since it serves as a
        // label; the same spelling as an operand gives an ANSI string.
        if (uint32_t status = ReadInt64W(s, end, &q, &step->value.index)) return Fail(ps, status, s);
    } else if (*s == u'"' && ParseWStringLiteral(ps->engine, s, end, &q) == 0 && Token(q, end, &cs, &ca) == 0 &&
               *cs == u']') {
        step->kind = STEP_LABEL;
        if (!(step->value.label = PoolWStringLiteral(ps->engine, ps->engine->scratchText)))
            return Fail(ps, NO_MEMORY, s);
    } else {
        if (uint32_t status = ParseExpression(ps, s, &q, &step->tree, nesting + 1)) return status;
        if (!step->tree) return Fail(ps, fault, s);
    }
    if (uint32_t status = Token(q, end, &cs, &ca)) return Fail(ps, status, q);
    if (*cs != u']') return Fail(ps, fault, cs);
    *out = ca;
    return 0;
}

uint32_t ParseMemberAccess(Parser* ps, ExpressionNode* node, const char16_t* p, const char16_t** out, int nesting) {
    // On return *out is just after the last part consumed. A scanner error ends the path quietly,
    // because the callers scan again from *out and either report it or accept the end of the text.
    node->isVariable = 1;
    for (;;) {
        *out = p;
        const char16_t *s, *a;
        if (Token(p, ps->end, &s, &a) != 0) return 0;
        bool ended = false;
        if (*s == u'.') {
            if (uint32_t status = ParseMemberName(ps, node, s, &p, &ended, nesting)) return status;
        } else if (*s == u'[') {
            if (uint32_t status = ParseSubscript(ps, node, s, &p, nesting)) return status;
        } else {
            return 0;
        }
        if (ended) {
            *out = p;
            return 0;
        }
    }
}

// ---- Building the chain --------------------------------------------------------------------

// Appends member-selector nodes while the token at *s is '.'; reads the token after them.
uint32_t ParseSelectors(Parser* ps, ExpressionNode*** link, const char16_t** s, const char16_t** a, int nesting) {
    // `link` points to the chain's open tail link and moves on with each node. In "f(1).a.b" both
    // labels go into one node; a second node is needed when the first was ended by a selector or a
    // call. A node is linked before it is parsed, so the owner of the chain frees it after an
    // error.
    while (**s == u'.') {
        uint32_t status = 0;
        ExpressionNode* node = NewNode(ps, *s, &status);
        if (!node) return status;
        **link = node;
        *link = &node->next;
        node->isMemberSelector = 1;
        const char16_t* q;
        if ((status = ParseMemberAccess(ps, node, *s, &q, nesting))) return status;
        if ((status = Token(q, ps->end, s, a))) return Fail(ps, status, q);
    }
    return 0;
}

// Reads the chain; *head receives it.  *outEnd: the token that ended the expression.
uint32_t BuildChain(Parser* ps, const char16_t* position, const char16_t** outEnd, ExpressionNode** head,
                    int nesting) {
    const char16_t* end = ps->end;
    ExpressionNode** link = head;
    // The number of "?" still waiting for their ":" at this level. Parentheses and argument lists
    // are read by their own BuildChain call and start from zero.
    int openConditionals = 0;
    const char16_t* p = position;
    for (;;) {
        const char16_t *s, *a;
        // An operand is due here, so the end of the text is an error, unlike after an operand
        // below.
        if (uint32_t status = Token(p, end, &s, &a)) return Fail(ps, status, position);
        uint32_t status = 0;
        if (*s == u'(') {
            if (TooDeeplyNested(nesting + 1)) return ReportTooDeep(ps->engine, s, ps->end);
            const char16_t* q;
            // The nested expression comes back folded into a single node at *link, which takes its
            // place in this chain as an ordinary operand.
            if ((status = ParseExpression(ps, s + 1, &q, link, nesting + 1))) return status;
            if (!*link) return Fail(ps, SCRIPT_MISSING_PARAMETER, s + 1);
            link = &(*link)->next;
            if ((status = Token(q, end, &s, &a))) return Fail(ps, status, q);
            if (*s != u')') return Fail(ps, SCRIPT_ILLEGAL_TOKEN, s);
            if ((status = Token(a, end, &s, &a))) return Fail(ps, status, a);
            if ((status = ParseSelectors(ps, &link, &s, &a, nesting))) return status;
        } else {
            ExpressionNode* node = NewNode(ps, s, &status);
            if (!node) return status;
            *link = node;
            // A minus directly before a digit or "." is left to the literal readers, so "-5" is
            // one literal and "-x" a negation. In "a -5" the minus is met after an operand, where
            // the operator table makes it a subtraction.
            const bool minus = *s == u'-' && !(a < end && (*a == u'.' || (*a >= u'0' && *a <= u'9')));
            // Must precede the test for a single minus: "--x" is a decrement, whereas "- -x" is
            // two negations.
            if (At(s, end, "++") || At(s, end, "--")) {
                node->code = *s == u'+' ? EXPR_PRE_INCREMENT : EXPR_PRE_DECREMENT;
                link = &node->next;
                p = s + 2;
                continue;
            }
            if (minus || *s == u'!' || *s == u'~') {
                node->code = minus ? EXPR_NEGATE : *s == u'!' ? EXPR_NOT : EXPR_INVERT;
                link = &node->next;
                p = s + 1;
                continue;
            }
            const char16_t* q;
            if ((status = ParseOperand(ps, node, s, &q, nesting))) return status;
            // Nothing that can be an operand starts here. The trial node is unlinked and
            // uncounted, and the expression ends at this token. An empty chain leaves *head null
            // for the caller to judge; a chain such as "a +" keeps its unfilled operator and fails
            // in FoldChain.
            if (!node->code && !node->isVariable) {
                *link = nullptr;
                delete node;
                --ps->nodes;
                *outEnd = s;
                return 0;
            }
            link = &node->next;
            status = Token(q, end, &s, &a);
            // Here the end of the text is a normal end of the expression, and the position just
            // after the operand is returned.
            if (status == SCAN_END_OF_TEXT) {
                *outEnd = q;
                return 0;
            }
            if (status) return Fail(ps, status, q);
            if ((status = ParseSelectors(ps, &link, &s, &a, nesting))) return status;
            if (At(s, end, "++") || At(s, end, "--")) {
                ExpressionNode* postfix = NewNode(ps, s, &status);
                if (!postfix) return status;
                *link = postfix;
                link = &postfix->next;
                postfix->code = *s == u'+' ? EXPR_POST_INCREMENT : EXPR_POST_DECREMENT;
                if ((status = Token(s + 2, end, &s, &a))) return Fail(ps, status, s + 2);
            }
        }
        // An operator, or the end of the expression.
        uint32_t code = 0;
        size_t length = 0;
        // A ":" belongs to the expression while a "?" is open. In "f(a ? b : c : out)" the first
        // one completes the conditional, and the second ends the argument and separates inputs
        // from outputs.
        if (*s == u':' && openConditionals > 0 && !At(s, end, "::")) {
            code = EXPR_COLON;
            length = 1;
            --openConditionals;
        } else {
            for (const auto& op : OPERATORS)
                if (static_cast<char16_t>(op.first) == *s && At(s, end, op.text)) {
                    code = op.code;
                    length = std::strlen(op.text);
                    break;
                }
            if (code == EXPR_CONDITIONAL) ++openConditionals;
        }
        // A token that is no operator ends the expression without an error; whether ")", "]" or
        // "," may stand here is the caller's decision.
        if (!code) {
            *outEnd = s;
            return 0;
        }
        ExpressionNode* node = NewNode(ps, s, &status);
        if (!node) return status;
        *link = node;
        link = &node->next;
        node->code = code;
        p = s + length;
    }
}

// ---- Folding -------------------------------------------------------------------------------

using Chain = std::vector<ExpressionNode*>;

// The passes compact the chain in place: a node that takes its left neighbour replaces it.
void FoldMemberSelectors(Chain* chain) {
    Chain& v = *chain;
    size_t w = 0;
    for (ExpressionNode* n : v) {
        // `w` counts the nodes kept so far. For "f()", ".a", ".type" the selector ".a" takes "f()"
        // and ".type" takes that result, leaving one node. A selector that already has a left
        // operand came out of parentheses and is kept as an operand.
        if (n->isMemberSelector && !n->left && w > 0) {
            n->left = v[w - 1];
            v[w - 1] = n;
        } else {
            v[w++] = n;
        }
    }
    v.resize(w);
}

bool IsPrefixOperator(const ExpressionNode* n) {
    return IsOperatorNode(n) && (n->code == EXPR_PRE_INCREMENT || n->code == EXPR_PRE_DECREMENT ||
                                 n->code == EXPR_NOT || n->code == EXPR_INVERT || n->code == EXPR_NEGATE);
}

uint32_t FoldPrefixOperators(Chain* chain) {
    Chain& v = *chain;
    // Cancelling pairs, position by position from the front: one "- -" and then one "!!" test.
    for (size_t i = 0; i < v.size(); ++i) {
        for (uint32_t code : {EXPR_NEGATE, EXPR_NOT}) {
            // A node must follow the pair, otherwise there would be no operand left to stand for
            // it. "- - - x" becomes "-x"; of four minus signs the last two remain and fold into
            // nested negations. The deleted nodes own nothing yet, so a plain delete is enough.
            if (i + 2 < v.size() && IsOperatorNode(v[i]) && IsOperatorNode(v[i + 1]) && v[i]->code == code &&
                v[i + 1]->code == code) {
                delete v[i];
                delete v[i + 1];
                v.erase(v.begin() + static_cast<ptrdiff_t>(i), v.begin() + static_cast<ptrdiff_t>(i + 2));
            }
        }
    }
    // Folding from the end: each prefix operator takes the node after it.
    for (size_t i = v.size(); i-- > 0;) {
        if (!IsPrefixOperator(v[i])) continue;
        if (i + 1 >= v.size()) return SCRIPT_MISSING_RIGHT_OPERAND;
        v[i]->left = v[i + 1];
        v.erase(v.begin() + static_cast<ptrdiff_t>(i + 1));
    }
    return 0;
}

void FoldPostfixOperators(Chain* chain) {
    Chain& v = *chain;
    size_t w = 0;
    for (ExpressionNode* n : v) {
        // The test for an operator excludes a postfix node that already has its operand, such as
        // the result of "(x++)".
        if (IsOperatorNode(n) && (n->code == EXPR_POST_INCREMENT || n->code == EXPR_POST_DECREMENT) && w > 0) {
            n->left = v[w - 1];
            v[w - 1] = n;
        } else {
            v[w++] = n;
        }
    }
    v.resize(w);
}

void FoldOperatorLevel(Chain* chain, int level) {
    Chain& v = *chain;
    size_t w = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        ExpressionNode* n = v[i];
        // Folding from the left makes the operators of a level left-associative: in "a - b + c"
        // the "-" replaces a and takes b, then the "+" finds that result at v[w - 1] and gives "(a
        // - b) + c". As `w` does not pass `i`, no unread entry is overwritten. An operator lacking
        // a neighbour is kept and makes FoldChain fail.
        if (IsOperatorNode(n) && InfixLevel(n->code) == level && w > 0 && i + 1 < v.size()) {
            n->left = v[w - 1];
            n->right = v[++i];
            v[w - 1] = n;
        } else {
            v[w++] = n;
        }
    }
    v.resize(w);
}

void FoldConditionals(Chain* chain) {
    Chain& v = *chain;
    // Going from the right lets a conditional in the last arm fold first: "a ? b : c ? d : e" has
    // 9 entries, the "?" at 5 takes c, d and e, and the one at 1 then finds a single node as its
    // right arm.
    for (size_t i = v.size(); i-- > 1;) {
        if (!IsOperatorNode(v[i]) || v[i]->code != EXPR_CONDITIONAL || i + 3 >= v.size()) continue;
        ExpressionNode* colon = v[i + 2];
        // After the infix passes an arm must be one node, so the ":" has to stand two entries
        // after the "?". An assignment between them needs parentheses, because assignments are
        // folded after this pass.
        if (!IsOperatorNode(colon) || colon->code != EXPR_COLON) continue;
        v[i]->left = v[i - 1];
        v[i]->middle = v[i + 1];
        v[i]->right = v[i + 3];
        // The conditional holds its three operands itself, so the ":" node is no longer needed.
        delete colon;
        v[i - 1] = v[i];
        v.erase(v.begin() + static_cast<ptrdiff_t>(i), v.begin() + static_cast<ptrdiff_t>(i + 4));
    }
}

void FoldAssignments(Chain* chain) {
    Chain& v = *chain;
    // Assignments group from the right: in "a = b = c" the second "=" takes b and c first and
    // becomes the right side of the first.
    for (size_t i = v.size(); i-- > 1;) {
        if (!IsOperatorNode(v[i]) || !IsAssignmentOperator(v[i]->code) || i + 1 >= v.size()) continue;
        v[i]->left = v[i - 1];
        v[i]->right = v[i + 1];
        v[i - 1] = v[i];
        v.erase(v.begin() + static_cast<ptrdiff_t>(i), v.begin() + static_cast<ptrdiff_t>(i + 2));
    }
}

// Folds the chain at *head into one tree (left at *head); 0, 26 or 37.
uint32_t FoldChain(ExpressionNode** head, Chain* chain) {
    Chain& v = *chain;
    v.clear();
    for (ExpressionNode* n = *head; n;) {
        ExpressionNode* next = n->next;
        // The link is cleared because a node that becomes part of a tree must not lead to its old
        // neighbours: DeleteExpressionNode follows `next` and would free them twice.
        n->next = nullptr;
        v.push_back(n);
        n = next;
    }
    *head = nullptr;
    if (v.size() == 1 && !IsOperatorNode(v[0])) { // a single operand: nothing to fold
        *head = v[0];
        return 0;
    }
    FoldMemberSelectors(&v);
    uint32_t status = FoldPrefixOperators(&v);
    if (!status) {
        FoldPostfixOperators(&v);
        // One bit for each level found. For "a + b * c" bits 0 and 1 are set, so the
        // multiplication is folded in the first pass and the addition in the second. The passes
        // run make no new operators, so the mask stays valid.
        uint32_t levels = 0; // the infix levels that occur: only their passes run
        for (const ExpressionNode* n : v)
            if (IsOperatorNode(n) && InfixLevel(n->code) >= 0) levels |= 1u << InfixLevel(n->code);
        for (int level = 0; level <= 10 && v.size() > 1; ++level)
            if (levels & (1u << level)) FoldOperatorLevel(&v, level);
        FoldConditionals(&v);
        FoldAssignments(&v);
        // More than one node left means that an operator did not find its operands or that a "?"
        // has no matching ":".
        if (v.size() > 1) status = SCRIPT_INCOMPLETE_OPERATOR;
    }
    // Relink what is left so that the caller's link owns it in every case.
    for (size_t i = v.size(); i-- > 0;) v[i]->next = i + 1 < v.size() ? v[i + 1] : nullptr;
    *head = v.empty() ? nullptr : v[0];
    return status;
}

// Builds and folds one expression. *link may be null after success, when no operand was found.
// After an error it can hold a partial chain or tree, which the owner of the link has to free.
// *outEnd is the token that ended the expression and may be set even if folding then fails.
uint32_t ParseExpression(Parser* ps, const char16_t* position, const char16_t** outEnd, ExpressionNode** link,
                         int nesting) {
    if (TooDeeplyNested(nesting)) return ReportTooDeep(ps->engine, position, ps->end);
    *link = nullptr;
    const char16_t* stop = position;
    if (uint32_t status = BuildChain(ps, position, &stop, link, nesting)) return status;
    if (outEnd) *outEnd = stop;
    if (uint32_t status = FoldChain(link, &ps->fold)) return Fail(ps, status, position);
    return 0;
}

// ---- Call arguments ------------------------------------------------------------------------

ExpressionNode** ArgumentTail(ExpressionNode* call) {
    // Returns the null link at the end of the list, so that an argument parsed into it belongs to
    // the call at once. Inputs and outputs share the list, and the two counts tell where the
    // outputs begin.
    ExpressionNode** link = &call->arguments;
    while (*link) link = &(*link)->next;
    return link;
}

bool IsDeclaredVariableNode(const ExpressionNode* n, const CodeBlock* scope) {
    if (!n || !n->isVariable || n->isMemberSelector || n->code != EXPR_VARIABLE) return false;
    // Accepts the operand words from OPERAND_NULL upward and the slots below the end of the
    // scope's variables: with firstSlot 2 and three variables, slots up to 4 pass. Steps are not
    // looked at, so a member such as "x.a" can receive a result as well. CompileExpression makes
    // the same test on generated words.
    const uint32_t base = n->baseWord & OPERAND_NAME_MASK;
    return base >= OPERAND_NULL || base < scope->firstSlot + scope->variableCount;
}

// The argument list at `position` ("(") parsed into the call node.  In word mode an empty
// output before ")" is an omitted one; in node mode it is SCRIPT_MISSING_PARAMETER.
uint32_t ParseArgumentNodes(Parser* ps, ExpressionNode* node, const char16_t* position, const char16_t** outEnd,
                            int nesting, bool wordMode) {
    if (TooDeeplyNested(nesting + 1)) return ReportTooDeep(ps->engine, position, ps->end);
    const char16_t* end = ps->end;
    const char16_t *s, *a;
    if (uint32_t status = Token(position, end, &s, &a)) return Fail(ps, status, position);
    if (*s != u'(') return Fail(ps, SCRIPT_ILLEGAL_TOKEN, s);
    const char16_t* p = a;
    // `outputs` is set by the ":" that ends the inputs. `expectOutput` means an output position is
    // open, after that ":" or after a comma among the outputs.
    bool first = true, outputs = false, expectOutput = false;
    int commas = 0; // ',' tokens directly before the current one
    const auto addOmitted = [&](const char16_t* at) -> uint32_t {
        uint32_t status = 0;
        ExpressionNode* omitted = NewNode(ps, at, &status);
        if (!omitted) return status;
        // An omitted output is a node of its own with OPERAND_NULL as its code, so the outputs
        // after it keep their positions.
        omitted->code = OPERAND_NULL;
        *ArgumentTail(node) = omitted;
        // The count must stay below 0xFFFF, so 65534 outputs are the most a call can have; the
        // inputs are limited in the same way.
        if (++node->value.counts.outputs >= 0xFFFF) return Fail(ps, SCRIPT_TOO_MANY_PARAMETERS, at);
        return 0;
    };
    for (;;) {
        if (uint32_t status = Token(p, end, &s, &a)) return Fail(ps, status, p);
        if (*s == u')') {
            if (expectOutput) {
                // In word mode "f(a: x,)" gets one omitted output after x. "f(a:,,)" is refused,
                // because two commas stand directly before the ")".
                if (commas >= 2 || !wordMode) return Fail(ps, SCRIPT_MISSING_PARAMETER, s);
                if (uint32_t status = addOmitted(s)) return status;
            }
            *outEnd = a;
            return 0;
        }
        p = a;
        // Inputs may be missing altogether, as in "f(:x)". A second separator is not accepted
        // here; it reaches ParseExpression, which finds no operand, and ends as a missing
        // parameter.
        if (!outputs && *s == u':') {
            outputs = expectOutput = true;
            commas = 0;
            continue;
        }
        if (*s == u',') {
            if (!outputs && first) return Fail(ps, SCRIPT_ILLEGAL_TOKEN, s);
            // A comma while an output is due means that this output was left out: "f(a:,x)" has an
            // omitted first output and x as the second.
            if (expectOutput)
                if (uint32_t status = addOmitted(s)) return status;
            expectOutput = outputs;
            ++commas;
            continue;
        }
        ExpressionNode** link = ArgumentTail(node);
        const char16_t* q;
        if (uint32_t status = ParseExpression(ps, s, &q, link, nesting + 1)) return status;
        if (!*link) return Fail(ps, SCRIPT_MISSING_PARAMETER, s);
        first = false;
        commas = 0;
        if (outputs) {
            // The call writes into an output, so a literal, a call or a computed value cannot
            // stand there.
            if (!IsDeclaredVariableNode(*link, ps->scope)) return Fail(ps, SCRIPT_RESULT_NEEDS_VARIABLE, s);
            if (++node->value.counts.outputs >= 0xFFFF) return Fail(ps, SCRIPT_TOO_MANY_PARAMETERS, s);
            expectOutput = false;
            const char16_t *n, *na;
            if (uint32_t status = Token(q, end, &n, &na)) return Fail(ps, status, q);
            if (*n != u',' && *n != u')') return Fail(ps, SCRIPT_ILLEGAL_TOKEN, n);
        } else if (++node->value.counts.inputs >= 0xFFFF) {
            return Fail(ps, SCRIPT_TOO_MANY_PARAMETERS, s);
        }
        p = q;
    }
}

} // namespace

uint32_t FindNamespace(ScriptEngine* engine, const std::u16string& name, bool nativeAllowed, const char16_t* at,
                       const char16_t* end, DefinedVariableResource** out) {
    if (engine->importNamespace) {
        // For "A::B" the hook gets "A"; without a separator find returns npos and the whole name
        // is passed. It has to run before the lookup, so that a type it enters in the tree is
        // found below.
        const std::u16string word = name.substr(0, name.find(u"::"));
        if (uint32_t status = engine->importNamespace(engine, word.c_str())) return status;
    }
    ScriptResource* found = FindName(engine->names, name.c_str());
    if (found) {
        if (found->kind != RESOURCE_VARIABLE_TYPE && !(nativeAllowed && found->kind == RESOURCE_NATIVE_TYPE))
            return ReportAtPosition(engine, SCRIPT_CONSTANT_REDEFINED, at, end);
        *out = static_cast<DefinedVariableResource*>(found);
        return 0;
    }
    DefinedVariableResource* created = nullptr;
    // An unknown namespace is not an error: a variable type is created under that name, and its
    // members can be referred to before it is declared.
    if (uint32_t status = NewVariableType(engine, name.c_str(), &created)) return status;
    if (AddName(&engine->names, created->name, created) != 0)
        return ReportWindowsError(engine, NO_MEMORY, nullptr, nullptr, 0, 0);
    *out = created;
    return 0;
}


// ---- Exported ------------------------------------------------------------------------------

void DeleteExpressionNode(ExpressionNode* node, bool self) {
    // Frees a node, its contents and the siblings after it; null is accepted. With `self` false
    // the first node itself is kept, for nodes that live on the stack as in CompileCallArguments,
    // while its siblings are still deleted.
    while (node) {
        FreeSteps(node->steps);
        node->steps = nullptr;
        DeleteExpressionNode(node->arguments, true);
        DeleteExpressionNode(node->left, true);
        DeleteExpressionNode(node->middle, true);
        DeleteExpressionNode(node->right, true);
        node->arguments = node->left = node->middle = node->right = nullptr;
        ExpressionNode* next = node->next;
        node->next = nullptr;
        if (self) delete node;
        node = next;
        self = true;
    }
}

bool IsAssignmentOperator(uint32_t code) {
    switch (code) {
    case OP_ASSIGN:
    // The ten binary operators that have a compound form. A code missing here would be left
    // unfolded by FoldAssignments and make the expression fail.
    case OP_ADD + OP_FORM_LEFT: case OP_SUBTRACT + OP_FORM_LEFT: case OP_MULTIPLY + OP_FORM_LEFT:
    case OP_DIVIDE + OP_FORM_LEFT: case OP_MODULO + OP_FORM_LEFT: case OP_BIT_AND + OP_FORM_LEFT:
    case OP_BIT_OR + OP_FORM_LEFT: case OP_BIT_XOR + OP_FORM_LEFT: case OP_SHIFT_LEFT + OP_FORM_LEFT:
    case OP_SHIFT_RIGHT + OP_FORM_LEFT:
        return true;
    default:
        return false;
    }
}

// Gives other parts of the compiler the same token reading. The end of the text and a scanner
// error both come back as false, and nothing is reported.
bool NextExpressionToken(const char16_t* p, const char16_t* end, const char16_t** start, const char16_t** after) {
    return Token(p, end, start, after) == 0;
}

uint32_t CompileExpression(ScriptEngine* engine, CodeBlock* block, CodeBlock* scope, OperandWords* result,
                           bool mustBeDeclared, const char16_t* position, const char16_t* end,
                           const char16_t** outEnd, ExpressionNode** chainLink) {
    Parser ps{engine, block, scope, end, 0, position, {}};
    // With chainLink the caller wants the tree and no code. It owns what is left in *chainLink,
    // after an error too.
    if (chainLink) return ParseExpression(&ps, position, outEnd, chainLink, 0);
    // Cleared first and filled by the swap at the end, so after an error the caller finds it
    // empty.
    if (result) result->clear();
    ExpressionNode* root = nullptr;
    uint32_t status = ParseExpression(&ps, position, outEnd, &root, 0);
    // An expression without an operand is no error here: status is 0, no code is generated, and
    // `result` stays empty.
    if (!status && root) {
        OperandWords words;
        OperandWords* wanted = result || mustBeDeclared ? &words : nullptr;
        status = GenerateExpressionCode(engine, block, scope, wanted, nullptr, root, position, end, NO_TARGET);
        if (!status && mustBeDeclared) {
            const uint32_t base = words.empty() ? 0 : words[0] & OPERAND_NAME_MASK;
            if (words.empty() || (base < OPERAND_NULL && base >= scope->firstSlot + scope->variableCount))
                status = ReportAtPosition(engine, SCRIPT_RESULT_NEEDS_VARIABLE, position, end);
        }
        if (!status && result) result->swap(words);
    }
    DeleteExpressionNode(root, true);
    return status;
}

uint32_t CompileCallArguments(ScriptEngine* engine, CodeBlock* block, CodeBlock* scope, uint32_t methodId,
                              bool onObject, const char16_t* position, const char16_t* end, const char16_t** outEnd,
                              uint32_t** firstInstruction, ExpressionNode* callNode, int nesting,
                              const OperandWords* constructedTarget) {
    Parser ps{engine, block, scope, end, 0, position, {}};
    // With a call node the arguments are added to the caller's tree and no code is generated yet.
    if (callNode) return ParseArgumentNodes(&ps, callNode, position, outEnd, nesting);
    // Word mode: the call node collects the arguments, which are then generated in order.
    ExpressionNode call{};
    // firstInstruction doubles as a switch: a caller that passes it gets the form of the call that
    // jumps on an error.
    if (onObject) call.code = firstInstruction ? OP_CALL_METHOD_JUMP_ON_ERROR : OP_CALL_BASE_CONSTRUCTOR;
    else call.code = firstInstruction ? OP_CALL_JUMP_ON_ERROR : OP_CALL;
    if (constructedTarget) {
        call.code = OP_CALL_INITIALIZER;
        call.words = *constructedTarget; // the object the constructor is called on
    }
    call.baseWord = methodId;
    call.position = position;
    uint32_t status = ParseArgumentNodes(&ps, &call, position, outEnd, nesting, true);
    if (!status)
        status = GenerateExpressionCode(engine, block, scope, nullptr, firstInstruction, &call, position, end,
                                        NO_TARGET);
    // `call` lives on the stack, so its arguments are freed but not the node.
    DeleteExpressionNode(&call, false);
    return status;
}

bool IsConstantKind(uint32_t kind) {
    // Two ranges of kinds, so the test depends on the numeric order of the constants; a new kind
    // placed between CONSTANT_DECIMAL and CONSTANT_ASTRING is not counted.
    return (kind >= CONSTANT_BOOLEAN && kind <= CONSTANT_DECIMAL) || (kind >= CONSTANT_ASTRING && kind <= CONSTANT_BY_USE);
}

uint32_t ReadQualifiedName(ScriptEngine* engine, const char16_t* s, const char16_t* a, const char16_t* end,
                           std::u16string* name, size_t* lastSeparator, const char16_t** outEnd) {
    // Starts with the identifier [s, a) and adds "::" and a name for each further part, so blanks
    // between the parts do not get into the result. For "A::B::c" *lastSeparator becomes 1 and
    // then 4; for a single name it stays npos.
    name->assign(s, a);
    *lastSeparator = std::u16string::npos;
    const char16_t* q = a;
    for (;;) {
        const char16_t *t, *ta;
        if (Token(q, end, &t, &ta) != 0 || !At(t, end, "::")) break;
        const char16_t *ns, *na;
        if (Token(t + 2, end, &ns, &na) != 0 || !(IsAsciiLetter(*ns) || *ns == u'_'))
            return ReportAtPosition(engine, SCRIPT_ILLEGAL_TOKEN, t, end);
        *lastSeparator = name->size();
        *name += u"::";
        name->append(ns, na);
        q = na;
    }
    *outEnd = q;
    return 0;
}

uint32_t ResolveConstantName(ScriptEngine* engine, const CodeBlock* scope, const std::u16string& name,
                             size_t lastSeparator, bool nativeNamespace, const char16_t* at, const char16_t* end,
                             ScriptResource** out) {
    WStrAVLTree** tree = nullptr;
    uint32_t ownerId = 0;
    std::u16string last;
    if (uint32_t status =
            FindNameTree(engine, scope, name, lastSeparator, false, nativeNamespace, at, end, &tree, &ownerId, &last))
        return status;
    // With `call` false a missing name becomes a placeholder constant. A name that exists is
    // returned whatever it stands for, so the caller must check the kind.
    return FindOrCreate(engine, tree, last, ownerId, false, out);
}

uint32_t CompileAssignmentTarget(ScriptEngine* engine, CodeBlock* block, CodeBlock* scope, OperandWords* target,
                                 const char16_t* position, const char16_t* end, const char16_t** outEnd) {
    constexpr uint32_t FAULT = SCRIPT_GENERIC_FAULT;
    CodeBlock memberScope; // the scope of a member initialiser: no variables, `this` available
    InitCodeBlock(&memberScope, false, nullptr);
    // Remembered before `scope` is replaced, as a null scope is what tells a member initialiser
    // from an ordinary target.
    const bool members = scope == nullptr;
    if (members) scope = &memberScope;
    Parser ps{engine, block, scope, end, 0, position, {}};
    ExpressionNode node{};
    node.isVariable = 1;
    node.position = position;
    uint32_t status = 0;
    const char16_t *s, *a, *p = position;
    // A member initialiser names its member without `this`, so `this` becomes the base and nothing
    // is consumed yet; the loop below reads the first label, which has no "." before it.
    if (members) {
        node.baseWord = OPERAND_THIS;
    } else if ((status = Token(position, end, &s, &a))) {
        status = ReportAtPosition(engine, status, position, end);
    } else {
        const std::u16string_view name(s, a - s);
        int64_t word = -1;
        if (name == u"error") word = OPERAND_ERROR;
        else if (!scope->noThis && name == u"this") word = OPERAND_THIS;
        else if (name == u"null") word = OPERAND_NULL;
        else if (IsAsciiLetter(*s) || *s == u'_') word = FindVariableSlot(scope, s, a - s);
        if (word < 0) status = ReportAtPosition(engine, FAULT, s, end);
        // After a failed lookup this stores a meaningless word, but the status keeps both the loop
        // and the code generation from running.
        node.baseWord = static_cast<uint32_t>(word);
        p = a;
    }
    while (!status) {
        if (Token(p, end, &s, &a) != 0) break;
        if (members && !node.steps && IsAsciiLetter(*s)) {
            PathStep* step = AppendStep(&node, STEP_LABEL);
            status = step ? PoolLabel(&ps, s, a, &step->value.label) : Fail(&ps, NO_MEMORY, s);
            p = a;
        } else if (*s == u'.') {
            const char16_t *n, *na;
            if ((status = Token(a, end, &n, &na))) {
                status = ReportErrorCode(engine, status, nullptr, nullptr, 0, 0);
                break;
            }
            if (!IsAsciiLetter(*n)) {
                status = ReportAtPosition(engine, FAULT, n, end);
                break;
            }
            const std::u16string_view name(n, na - n);
            // These words are not part of the path. The loop stops with `p` still before the ".",
            // so *outEnd lets the caller read the selector itself.
            if (name == u"value" || name == u"reference" || name == u"type" || name == u"index" || name == u"label" ||
                name == u"length")
                break;
            PathStep* step = AppendStep(&node, STEP_LABEL);
            status = step ? PoolLabel(&ps, n, na, &step->value.label) : Fail(&ps, NO_MEMORY, n);
            p = na;
        } else if (*s == u'[') {
            status = ParseSubscript(&ps, &node, s, &p, 0, FAULT);
        } else {
            break;
        }
    }
    if (!status) status = GenerateExpressionCode(engine, block, scope, target, nullptr, &node, position, end, NO_TARGET);
    // The target and *outEnd are set on success alone. OPERAND_RAW goes onto the first word, which
    // names the base, so the generated words must not be empty.
    if (!status) {
        (*target)[0] |= OPERAND_RAW;
        *outEnd = p;
    }
    // Both the node and memberScope are on the stack, and the paths through the function meet
    // here. The steps are freed without the node, and the scope is released even if the caller's
    // was used, since it was initialised in either case.
    DeleteExpressionNode(&node, false);
    FreeCodeBlock(&memberScope);
    return status;
}
