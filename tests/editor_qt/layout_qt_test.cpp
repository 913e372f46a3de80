// Every dialog of the editor, offscreen, at the default font and at 1.5 and 2 times it (the
// layout metrics of 144 and 192 dpi and a font scaled alike): shown at its own size, and kept
// at the size it then has on every page of its tabs and in every choice of index kind, no child
// widget overlaps a sibling, reaches beyond the dialog or is smaller than it needs (its minimum
// size hint, and the height of its size hint for the one-line controls).
#include "editor/app/editordatabase.h"
#include "editor/app/exportdlg.h"
#include "editor/app/customizedlg.h"
#include "editor/app/fieldvaluedlg.h"
#include "editor/app/mainframe.h"
#include "editor/app/newrowdlg.h"
#include "editor/app/windowsdlg.h"
#include "editor/app/indexdlg.h"
#include "editor/app/optionsdlg.h"
#include "editor/app/propertiesdlg.h"
#include "editor/app/schemaeditor.h"
#include "editor/app/scriptrun.h"
#include "editor/app/searchindexdlg.h"
#include "editor/app/segmentdlg.h"
#include "editor/app/subtabledlg.h"
#include "editor/app/tabledoc.h"
#include "editor/core/settings.h"
#include "editortest.h"
#include "wendal.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabBar>
#include <QApplication>
#include <QMdiArea>
#include <QDialog>
#include <QHeaderView>
#include <QLayout>
#include <QSizeGrip>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>
#include <functional>
#include <memory>

namespace {

QString Name(const QWidget* widget) {
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty())
        name += u'#' + widget->objectName();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget))
        name += QStringLiteral(" \"%1\"").arg(button->text());
    if (auto* label = qobject_cast<const QLabel*>(widget))
        name += QStringLiteral(" \"%1\"").arg(label->text());
    return name;
}

// What a shown window's children get wrong: overlaps among the visible children of every
// laid-out widget, and children smaller than they need.
QStringList LayoutFaults(QWidget* window) {
    QStringList faults;
    QList<QWidget*> parents = window->findChildren<QWidget*>();
    parents.prepend(window);
    // Column titles of lists are not cut.
    for (QHeaderView* header : window->findChildren<QHeaderView*>()) {
        if (!header->isVisible())
            continue;
        for (int section = 0; section < header->count(); ++section)
            if (!header->isSectionHidden(section) && header->sectionSize(section) < header->sectionSizeHint(section) &&
                !(header->stretchLastSection() && section == header->count() - 1))
                faults << QStringLiteral("column %1 of %2 is %3 wide, its title needs %4")
                              .arg(section)
                              .arg(Name(header->parentWidget()))
                              .arg(header->sectionSize(section))
                              .arg(header->sectionSizeHint(section));
        // ... and every column is in view without scrolling sideways.
        if (header->orientation() == Qt::Horizontal && header->length() > header->width())
            faults << QStringLiteral("the columns of %1 need %2, it shows %3")
                          .arg(Name(header->parentWidget()))
                          .arg(header->length())
                          .arg(header->width());
    }
    for (QWidget* parent : parents) {
        // Composite controls place their own parts.
        if (!parent->isVisible() || qobject_cast<QAbstractScrollArea*>(parent) != nullptr ||
            qobject_cast<QComboBox*>(parent) != nullptr || qobject_cast<QAbstractSpinBox*>(parent) != nullptr ||
            qobject_cast<QTabWidget*>(parent) != nullptr || qobject_cast<QTabBar*>(parent) != nullptr ||
            qobject_cast<QAbstractButton*>(parent) != nullptr || qobject_cast<QLineEdit*>(parent) != nullptr ||
            (parent->parentWidget() != nullptr && qobject_cast<QAbstractScrollArea*>(parent->parentWidget()) != nullptr))
            continue;
        QList<QWidget*> children;
        for (QObject* object : parent->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (child != nullptr && !child->isWindow() && child->isVisible() && qobject_cast<QSizeGrip*>(child) == nullptr)
                children << child;
        }
        for (int i = 0; i < children.size(); ++i) {
            QWidget* a = children[i];
            // A dialog's content stays within it (a list grown wider than its dialog is cut).
            if (parent == window && !window->rect().contains(a->geometry()))
                faults << QStringLiteral("%1 at (%2,%3) %4x%5 reaches beyond the window's %6x%7")
                              .arg(Name(a))
                              .arg(a->x())
                              .arg(a->y())
                              .arg(a->width())
                              .arg(a->height())
                              .arg(window->width())
                              .arg(window->height());
            const QSize least = a->minimumSizeHint();
            const bool oneLine = a->sizePolicy().verticalPolicy() == QSizePolicy::Fixed ||
                                 qobject_cast<QAbstractScrollArea*>(a) == nullptr;
            const int height = oneLine && !a->hasHeightForWidth() ? a->sizeHint().height() : least.height();
            if ((least.isValid() && a->width() < least.width()) || a->height() < height)
                faults << QStringLiteral("%1 is %2x%3, needs %4x%5")
                              .arg(Name(a))
                              .arg(a->width())
                              .arg(a->height())
                              .arg(least.width())
                              .arg(height);
            for (int j = i + 1; j < children.size(); ++j)
                if (a->geometry().intersects(children[j]->geometry()))
                    faults << QStringLiteral("%1 overlaps %2").arg(Name(a), Name(children[j]));
        }
    }
    return faults;
}

// A change the user makes while a dialog is open (another choice in one of its lists).
using DialogState = std::function<void(QDialog*)>;

// Shows the dialog as the editor opens it (at its own size) and checks it, then checks it
// again, without resizing it, on every page of its tab widgets and in every state given: a
// dialog makes room itself for what a page made when first shown or another choice shows.
QStringList CheckDialog(QDialog* dialog, const std::vector<DialogState>& states) {
    QStringList all;
    auto check = [&] {
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        for (const QString& fault : LayoutFaults(dialog))
            if (!all.contains(fault))
                all << fault;
    };
    dialog->show();
    if (!QTest::qWaitForWindowExposed(dialog, LONG_WAIT_MS))
        return {QStringLiteral("not shown")};
    QList<QTabWidget*> tabs = dialog->findChildren<QTabWidget*>();
    int pages = 1;
    for (QTabWidget* tab : tabs)
        pages = std::max(pages, tab->count());
    for (int page = 0; page < pages; ++page) {
        for (QTabWidget* tab : tabs)
            tab->setCurrentIndex(std::min(page, tab->count() - 1));
        check();
    }
    for (const DialogState& state : states) {
        state(dialog);
        check();
    }
    dialog->hide();
    return all;
}

// The search dialog of an index of this kind over a field of this type (one segment).
QDialog* SearchDialog(uint32_t kind, uint32_t fieldType, unsigned short binaryLength) {
    static CQuarnix::SchemaIndex index{};
    static CQuarnix::SchemaSegment segment{};
    static SearchKeep keep;
    index = CQuarnix::SchemaIndex{};
    index.type = static_cast<unsigned char>(kind);
    index.binaryLength = binaryLength;
    index.segmentTotal = 1;
    index.segments = &segment;
    keep = SearchKeep{};
    return new CSearchIndexDlg(nullptr, index, fieldType, &keep);
}

} // namespace

class LayoutQtTest : public QObject {
    Q_OBJECT
private:
    QTemporaryDir folder_;
    QFont defaultFont_;
    EditorDatabase* database_ = nullptr;
    CQRNTableDoc* table_ = nullptr; // a table document, for the field value dialog
    unsigned tableId_ = 0;

private slots:
    void initTestCase() {
        defaultFont_ = QApplication::font();
        documentKinds()[KIND_TABLE].create = [] { return std::unique_ptr<CEditorDocument>(new CQRNTableDoc()); };
        // A table with every kind of control to show: a text field, a date and a sub-table, and a
        // B+Tree over the number.
        const QString path = folder_.filePath(QStringLiteral("layout.qsc"));
        tableId_ = CreateNumbersDatabase(path, 1);
        QVERIFY(tableId_ != 0);
        database_ = OpenEditorDatabase(path, CQuarnix::EXCLUSIVE, 5000);
        QVERIFY(database_ != nullptr);
        QCOMPARE(database_->database.OpenTable(tableId_), 0ull);
        table_ = qobject_cast<CQRNTableDoc*>(database_->OpenTable(tableId_));
        QVERIFY(table_ != nullptr);
    }

    void cleanupTestCase() {
        delete table_; // its database goes with its last window
        table_ = nullptr;
        database_ = nullptr;
        QApplication::setFont(defaultFont_);
    }

    // Choosing the index kinds in turn, twice, leaves the dialog as wide as the first round
    // did: it grows to what a kind needs, not by a scroll bar at every choice.
    void indexDialogKeepsItsWidthAcrossKinds() {
        EngineTableHost host(&database_->database, tableId_);
        QVERIFY(host.LoadTableSchema());
        CIndexDlg dialog(&host, 0);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, LONG_WAIT_MS));
        int widths[2] = {0, 0};
        for (int round = 0; round < 2; ++round) {
            for (int kind = 0; kind < static_cast<int>(INDEX_KIND_COUNT); ++kind) {
                dialog.KindList()->setCurrentIndex(kind);
                for (int i = 0; i < 20; ++i)
                    QCoreApplication::processEvents();
            }
            widths[round] = dialog.width();
        }
        QCOMPARE(widths[1], widths[0]);
    }

    void everyDialogFitsItsContent_data() {
        QTest::addColumn<double>("scale");
        QTest::newRow("1x") << 1.0;
        QTest::newRow("1.5x") << 1.5;
        QTest::newRow("2x") << 2.0;
    }

    void everyDialogFitsItsContent() {
        QFETCH(double, scale);
        layoutMetrics = ComputeLayoutMetrics(qRound(96 * scale), qRound(96 * scale));
        QFont font = defaultFont_;
        if (font.pointSizeF() > 0)
            font.setPointSizeF(font.pointSizeF() * scale);
        else
            font.setPixelSize(qRound(font.pixelSize() * scale));
        QApplication::setFont(font);
        CQuarnix* engine = &database_->database;
        EngineTableHost host(engine, tableId_);
        QVERIFY(host.LoadTableSchema());
        const CQuarnix::Schema* schema = host.Schema();
        QVERIFY(schema != nullptr);

        const std::vector<std::pair<const char*, std::function<QDialog*()>>> dialogs = {
            {"options", [] { return new CEditorOptionsDlg(nullptr); }},
            {"database properties", [this] { return new CDatabasePropertiesDlg(database_, nullptr); }},
            {"table properties",
             [schema] {
                 static CQuarnix::Schema copy;
                 static SchemaStrings strings;
                 copy = *schema;
                 return new CTablePropertiesDlg(&copy, &strings, nullptr);
             }},
            {"export", [engine, schema, this] {
                 return new CExportTableDlg(nullptr, CExportTableDlg::Source{engine, tableId_, schema, folder_.path()});
             }},
            {"import options", [this] { return new CExportTableDlg(nullptr, folder_.filePath(QStringLiteral("in.txt"))); }},
            {"schema editor", [&host] { return new CSchemaDlg(&host); }},
            {"index", [&host] { return new CIndexDlg(&host, 0); }},
            {"index (ASCII list)",
             [&host] {
                 auto* dialog = new CIndexDlg(&host, 0);
                 dialog->KindList()->setCurrentIndex(2);
                 return dialog;
             }},
            {"segment",
             [schema] {
                 static CQuarnix::SchemaSegment segment{};
                 return new CSegmentDlg(*schema, 1, &segment, nullptr, -1);
             }},
            {"search index", [] { return SearchDialog(CQuarnix::S_TREE, CQuarnix::UINT32, 0); }},
            {"search index (spatial, CUBE)", [] { return SearchDialog(CQuarnix::S_TREE, CQuarnix::CUBE, 0); }},
            {"search index (temporal)", [] { return SearchDialog(CQuarnix::T_TREE, CQuarnix::FILETIME, 0); }},
            {"search index (wide list)", [] { return SearchDialog(CQuarnix::W_LIST, CQuarnix::USTR, 0); }},
            {"search index (ASCII list)", [] { return SearchDialog(CQuarnix::A_LIST, CQuarnix::ASTR, 2); }},
            {"field",
             [] {
                 static SchemaTreeNode node;
                 node.name = u"a field name";
                 node.type = CQuarnix::ARRAY;
                 return new CFieldDlg(&node, nullptr);
             }},
            {"field value", [this] { return new CFieldEditDlg(nullptr, table_, 0, nullptr); }},
            {"add object", [this] { return new CFieldEditDlg(nullptr, table_, FIELD_EDIT_ADD, nullptr); }},
            {"new row", [this] { return new CNewRowDlg(table_, nullptr); }},
            {"windows",
             [] {
                 auto* area = new QMdiArea; // goes with the dialog
                 area->addSubWindow(new QWidget)->setWindowTitle(QStringLiteral("a window with a long title"));
                 auto* dialog = new CWindowsDlg(area, nullptr);
                 QObject::connect(dialog, &QObject::destroyed, area, &QObject::deleteLater);
                 return dialog;
             }},
            {"customize",
             [] {
                 auto* frame = new CMainFrame; // goes with the dialog
                 auto* dialog = new CCustomizeDlg(frame, nullptr);
                 QObject::connect(dialog, &QObject::destroyed, frame, &QObject::deleteLater);
                 return dialog;
             }},
            {"structure",
             [] {
                 static TVariable structure;
                 structure.SetStructure(reinterpret_cast<const unsigned char*>("{\"name\": \"a text\", \"count\": 3}"),
                                        16); // JSON
                 return new CSubTableDlg(structure, nullptr, 0);
             }},
            {"find", [] { return new CFindReplaceDlg(false, QString(), nullptr); }},
            {"replace", [] { return new CFindReplaceDlg(true, QString(), nullptr); }},
        };
        // While open, the index dialog is brought to every kind of index in turn.
        std::vector<DialogState> everyKind;
        for (int kind = 0; kind < static_cast<int>(INDEX_KIND_COUNT); ++kind)
            everyKind.push_back([kind](QDialog* dialog) {
                static_cast<CIndexDlg*>(dialog)->KindList()->setCurrentIndex(kind);
            });
        QStringList faults;
        for (const auto& [name, make] : dialogs) {
            std::unique_ptr<QDialog> dialog(make());
            const bool index = qobject_cast<CIndexDlg*>(dialog.get()) != nullptr;
            for (const QString& fault : CheckDialog(dialog.get(), index ? everyKind : std::vector<DialogState>{}))
                faults << QString::fromLatin1(name) + QStringLiteral(": ") + fault;
        }
        layoutMetrics = ComputeLayoutMetrics(96, 96);
        QApplication::setFont(defaultFont_);
        for (const QString& fault : faults)
            qInfo("%s", qPrintable(fault));
        QVERIFY2(faults.isEmpty(), "the faults are listed above");
    }
};

int main(int argc, char** argv) {
    EditorTestApplication application(argc, argv);
    LayoutQtTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "layout_qt_test.moc"
