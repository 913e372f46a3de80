/*
 * Runs the editor from start to exit and turns command lines, recent files and menu choices into
 * open documents. InitInstance first offers its command line to an instance already running;
 * otherwise it reads the settings, builds the main window, connects its commands and dispatches
 * the line itself. A table file goes to OpenTableFile, which looks for a database that lists it;
 * the other kinds end in OpenNewDocument, which makes the document and gives it a frame. All of
 * this depends on mainFrame_, so methods that may run without a window test it first.
 */
#include "editor/app/editorapp.h"

#include "editor/app/documents.h"
#include "editor/app/editordatabase.h"
#include "editor/app/errorbox.h"
#include "editor/app/indexpane.h"
#include "editor/app/optionsdlg.h"
#include "editor/app/qtsettings.h"
#include "editor/core/commandline.h"
#include "editor/core/settings.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QScreen>

#include <clocale>

CQRNEditorApp::CQRNEditorApp() {
    connect(&handOver_, &CHandOverServer::commandLineReceived, this, &CQRNEditorApp::ReceiveHandOver);
}

CQRNEditorApp::~CQRNEditorApp() {
    ExitInstance();
}

CQRNEditorApp::StartResult CQRNEditorApp::InitInstance(const QStringList& arguments) {
    std::vector<std::u16string> parts;
    for (const QString& argument : arguments)
        parts.push_back(argument.toStdU16String());
    std::u16string line = JoinCommandLine(parts);
    // An empty line is not offered, so a start without arguments always goes on as an instance of
    // its own.
    if (!line.empty() && HandOverCommandLine(line))
        return START_HANDED_OVER;

    std::unique_ptr<QSettings> file = OpenEditorSettingsFile();
    QtSettingsKey key(file.get());
    // A settings file that can be read but not written counts as unreadable as well;
    // ReadEditorSettings then gets no key. The settings come before everything below, since the
    // window state and the transaction mode of a database named on the command line are taken from
    // them.
    bool readable = file->status() == QSettings::NoError && file->isWritable();
    ReadEditorSettings(&editorSettings, readable ? &key : nullptr,
                       QCoreApplication::applicationFilePath().toStdU16String());

    QRect desktop;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        layoutMetrics = ComputeLayoutMetrics(qRound(screen->logicalDotsPerInchX()),
                                             qRound(screen->logicalDotsPerInchY()));
        desktop = screen->virtualGeometry();
    }
    RegisterSchemaWindows();
    mainFrame_ = std::make_unique<CMainFrame>();
    // QRect::right() is left + width - 1, hence the + 1: a desktop 1920 pixels wide from 0 gives
    // 1919 + 1 = 1920. Without a screen the rectangle is null, its right and bottom are -1, and
    // both limits become 0.
    ValidateWindowPosition(&editorSettings, desktop.right() + 1, desktop.bottom() + 1);

    CMainFrame* frame = mainFrame_.get();
    connect(frame, &CMainFrame::commandLineHandedOver, this, &CQRNEditorApp::DispatchCommandLine);
    connect(frame, &CMainFrame::recentFileChosen, this, &CQRNEditorApp::OnOpenRecentFile);
    connect(frame->Command(ID_FILE_NEW), &QAction::triggered, this, &CQRNEditorApp::OnFileNew);
    connect(frame->Command(ID_FILE_OPEN), &QAction::triggered, this, &CQRNEditorApp::OnFileOpen);
    connect(frame->Command(ID_APP_ABOUT), &QAction::triggered, this, &CQRNEditorApp::OnAppAbout);
    connect(frame->Command(ID_HELP_CONTENTS), &QAction::triggered, this, &CQRNEditorApp::OnHelpContents);
    connect(frame->Command(ID_HELP_INDEX), &QAction::triggered, this, &CQRNEditorApp::OnHelpContents);
    connect(frame->Command(ID_EDITOR_OPTIONS), &QAction::triggered, this, &CQRNEditorApp::OnEditorOptions);
    // Listening starts once the window and its connections exist, because ReceiveHandOver drops a
    // line that arrives while there is no main window.
    handOver_.Listen();

    if (editorSettings.openFlags & OPEN_MAIN_MAXIMIZED)
        frame->showMaximized();
    else
        frame->show();
    // Dispatched after the window is shown, so that document frames and error boxes appear on a
    // visible window.
    DispatchCommandLine(QString::fromStdU16String(line));
    return START_RUNNING;
}

void CQRNEditorApp::ExitInstance() {
    // A second call does nothing, so the destructor can call this after an explicit exit.
    mainFrame_.reset();
}

void CQRNEditorApp::ReceiveHandOver(const QString& line) {
    // Only files are opened: the path of the text must name an existing regular file.
    CommandLineTarget target = ::DispatchCommandLine(line.toStdU16String());
    // Quotes are stripped for the DOCUMENT kind only, as OpenDocumentFile does it; the other kinds
    // are opened with the path as it stands. The check thus looks at the same text that opening
    // would use.
    QString path = QString::fromStdU16String(target.kind == CommandLineKind::DOCUMENT ? StripQuotes(target.path)
                                                                                      : target.path);
    if (!QFileInfo(path).isFile())
        return;
    if (mainFrame_)
        mainFrame_->OnCopyData(line);
}

// The global function of the same name only tells the kind and path of a line; this one opens the
// document. Script kinds go straight to OpenNewDocument, without OpenDocumentFile's search for a
// document already open, and beep on failure. The result is null when nothing was opened, which
// OnOpenRecentFile relies on.
CEditorDocument* CQRNEditorApp::DispatchCommandLine(const QString& line) {
    CommandLineTarget target = ::DispatchCommandLine(line.toStdU16String());
    QString path = QString::fromStdU16String(target.path);
    CEditorDocument* document = nullptr;
    switch (target.kind) {
    case CommandLineKind::EMPTY: return nullptr;
    case CommandLineKind::TABLE_FILE: return OpenTableFile(path);
    case CommandLineKind::SCRIPT_SOURCE:
        document = OpenNewDocument(KIND_SCRIPT, path);
        if (document == nullptr)
            QApplication::beep();
        return document;
    case CommandLineKind::COMPILED_SCRIPT:
        document = OpenNewDocument(KIND_COMPILED_SCRIPT, path);
        if (document == nullptr)
            QApplication::beep();
        return document;
    case CommandLineKind::DOCUMENT: return OpenDocumentFile(path);
    }
    return nullptr;
}

CEditorDocument* CQRNEditorApp::OnOpenRecentFile(int index) {
    if (!mainFrame_ || index < 0 || index >= mainFrame_->RecentFiles().Entries().size())
        return nullptr;
    // A copy, because opening the file adds it to the recent list again and can change the entries
    // while the path is still needed.
    QString path = mainFrame_->RecentFiles().Entries()[index];
    CEditorDocument* document = DispatchCommandLine(u'"' + path + u'"');
    // The cause of the failure is not looked at: a file whose opening the user cancelled leaves
    // the list like a missing one. The window is tested again because opening can run boxes with
    // event loops of their own.
    if (document == nullptr && mainFrame_)
        mainFrame_->RemoveFromRecentFileList(path);
    return document;
}

void PrepareEditorApplication() {
    // The "C" locale keeps "." as the decimal point in C library conversions. On Unix, Qt sets the
    // locale from the environment when the application object is constructed, so these calls last
    // only if they come after that.
    std::setlocale(LC_NUMERIC, "C");
    std::setlocale(LC_CTYPE, "C");
    QApplication::setApplicationName(QStringLiteral("Quarnstore++ GUI Editor"));
    QApplication::setOrganizationName(QStringLiteral("Halvard Software"));
}

CEditorDocument* CQRNEditorApp::OpenNewDocument(int kind, const QString& path) {
    const CDocTemplate& kindTemplate = documentKinds()[kind];
    if (!kindTemplate.create || !mainFrame_)
        return nullptr;
    // The document stays in the unique_ptr until it has opened, so a failure destroys it here.
    // After release() nothing in this method deletes it, and only a file that opened enters the
    // recent list.
    std::unique_ptr<CEditorDocument> document = kindTemplate.create();
    if (!document->OpenDocument(path))
        return nullptr;
    CEditorDocument* opened = document.release();
    mainFrame_->AddDocumentFrame(opened);
    mainFrame_->AddToRecentFileList(path);
    return opened;
}

CEditorDocument* CQRNEditorApp::OpenDocumentFile(const QString& text) {
    QString path = QString::fromStdU16String(StripQuotes(text.toStdU16String()));
    if (!mainFrame_ || path.isEmpty())
        return nullptr;
    // Makes relative and absolute spellings equal: in /data, "x.qsc" matches an open
    // "/data/x.qsc". Symbolic links are not resolved, so a link and its target count as two files.
    QString canonical = QFileInfo(path).absoluteFilePath();
    for (CEditorDocument* document : mainFrame_->Documents()) {
        if (QFileInfo(document->Path()).absoluteFilePath() != canonical)
            continue;
        mainFrame_->ActivateDocument(document);
        return document;
    }
    // A name of no known kind is tried as a control file, whose engine adds ".qsc" to it: a
    // file of another kind that exists under this very name is refused with a box that says
    // which files the editor opens, rather than the engine's box about a missing "<name>.qsc".
    int kind = DocumentKindOfPath(path);
    // For example, an existing "notes.txt" without a "notes.txt.qsc" beside it is refused here. If
    // neither exists, the name goes on as a control file and the engine reports the error.
    if (kind < 0 && QFileInfo(path).isFile() && !QFileInfo::exists(path + QStringLiteral(".qsc"))) {
        QMessageBox::critical(mainFrame_.get(), QString::fromUtf16(APPLICATION_TITLE),
                              QStringLiteral("%1\nis not a file the editor opens.\nOpen a database control file "
                                             "(.qsc), a table file (.qst), a Wendal script (.wd) or a compiled "
                                             "script (.cwd).")
                                  .arg(QDir::toNativeSeparators(path)));
        return nullptr;
    }
    return OpenNewDocument(kind < 0 ? KIND_CONTROL_FILE : kind, path);
}

namespace {

// A table file named on the command line waits this long (milliseconds) for its transaction.
constexpr unsigned kTableFileBeginTimeout = 5;

// The table ID of the table a path's file part names within a database with a running
// transaction: a table name matches when the file part starts with it and goes on with "." or
// ends there.  -1 when none matches; a failed listing is stored in *failure.
long long FindTableOfPath(EditorDatabase* database, QStringView filePart, unsigned long long* failure) {
    // The first call, with a null buffer, asks for the size; the second fills the buffer, and
    // count comes back as the number of members. The extra member keeps the buffer non-empty at
    // size 0, so the second call never passes null like the first. The return type is wider than a
    // 32-bit table ID, which leaves -1 free for "none".
    CQuarnix* engine = &database->database;
    unsigned size = 0;
    if ((*failure = engine->GetDatabaseMembers(nullptr, &size)) != 0)
        return -1;
    std::vector<unsigned char> buffer(size + sizeof(CQuarnix::DatabaseMember));
    auto* members = reinterpret_cast<CQuarnix::DatabaseMember*>(buffer.data());
    unsigned count = size;
    if ((*failure = engine->GetDatabaseMembers(members, &count)) != 0)
        return -1;
    for (unsigned i = 0; i < count; ++i) {
        QStringView name(members[i].tableName);
        // "orders.qst" matches the table "orders", as position 6 holds the dot, but not "order",
        // as position 5 holds an "s". The comparison is case-sensitive, and the first match in the
        // engine's order wins.
        if (filePart.startsWith(name) && (filePart.size() == name.size() || filePart[name.size()] == u'.'))
            return members[i].tableId;
    }
    return -1;
}

} // namespace

// A table file opens within its database: an open database whose folder holds the file and
// that lists the table, else the first control file of the file's folder that lists it (control
// files whose base name is already open are passed over).  Failures end in one summary box.
CEditorDocument* CQRNEditorApp::OpenTableFile(const QString& path) {
    CEditorTableDoc* document = nullptr;
    QString failure;
    unsigned long long failureCode = 0;
    // Holds one failure only: a later one replaces an earlier one, so a single box is shown at the
    // end.
    auto remember = [&](const QString& format, unsigned long long code) {
        failure = format;
        failureCode = code;
    };
    for (EditorDatabase* open = openDatabases; open != nullptr; open = open->next) {
        // The folder must be the file's own: its name followed by a separator.
        if (!path.startsWith(open->folder) ||
            (!open->folder.isEmpty() && (path.size() <= open->folder.size() || path[open->folder.size()] != u'/')))
            continue;
        // With the folder "/data/shop" (10 characters), "/data/shop/orders.qst" leaves
        // "orders.qst", while "/data/shop2/orders.qst" was passed over because position 10 is not
        // a slash. With an empty folder the whole path is the file part.
        QStringView filePart = QStringView(path).mid(open->folder.size() + (open->folder.isEmpty() ? 0 : 1));
        unsigned long long listed = 0;
        long long tableId = FindTableOfPath(open, filePart, &listed);
        // A failed listing does not end the search: tableId is -1 then, so the next open database
        // is tried. The failure is still shown at the end, even if another database opens the
        // table.
        if (listed != 0)
            remember(QStringLiteral("Unable to get members.\nTable name = %1.\nError code = %2"), listed);
        if (tableId < 0)
            continue;
        document = open->OpenTable(static_cast<uint32_t>(tableId));
        if (document != nullptr && mainFrame_)
            mainFrame_->AddToRecentFileList(path);
        if (!failure.isEmpty())
            ShowFailure(failure, path, failureCode);
        // The first open database that lists the table settles the matter: its result is returned
        // even when null, and no control file is searched.
        return document;
    }
    qsizetype cut = path.lastIndexOf(u'/');
    QString folder = cut < 0 ? QString() : path.left(cut);
    // Without a slash cut is -1, so mid(0) takes the whole path as the file part.
    QStringView filePart = QStringView(path).mid(cut + 1);
    QDir directory(folder.isEmpty() ? QStringLiteral(".") : folder);
    const QStringList controlFiles =
        directory.entryList({QStringLiteral("*.qsc")}, QDir::Files | QDir::Hidden, QDir::Unsorted);
    if (controlFiles.isEmpty()) {
        // As the directory search reports it: no such folder, or no control file in it.
        constexpr unsigned kFileNotFound = 2, kPathNotFound = 3;
        ShowFailure(QStringLiteral("Error finding first file.\nTable name = %1.\nError code = %2"), path,
                    directory.exists() ? kFileNotFound : kPathNotFound, true);
        return nullptr;
    }
    for (const QString& fileName : controlFiles) {
        QString baseName = fileName.left(fileName.lastIndexOf(u'.'));
        bool nameOpen = false;
        for (EditorDatabase* open = openDatabases; open != nullptr; open = open->next)
            nameOpen = nameOpen || open->name.compare(baseName, Qt::CaseInsensitive) == 0;
        if (nameOpen)
            continue;
        document = OpenTableInControlFile(folder.isEmpty() ? fileName : folder + u'/' + fileName, filePart,
                                          &failure, &failureCode);
        // A control file that merely does not list the table leaves failure empty, and the next
        // one is tried. Any recorded failure ends the search, including one left over from the
        // open databases above.
        if (document != nullptr || !failure.isEmpty())
            break;
    }
    if (document == nullptr && failure.isEmpty())
        remember(QStringLiteral("Unable to open table %1.\nError code = %2"), 0);
    if (!failure.isEmpty())
        ShowFailure(failure, path, failureCode);
    if (document != nullptr && mainFrame_)
        mainFrame_->AddToRecentFileList(path);
    return document;
}

// Opens one control file, looks for the table and opens it; the new record stays linked only
// when the table opened.  A failure leaves its text format and code in *failure / *code.
CEditorTableDoc* CQRNEditorApp::OpenTableInControlFile(const QString& controlPath, QStringView filePart,
                                                       QString* failure, unsigned long long* code) {
    auto* database = new EditorDatabase(controlPath);
    std::u16string wide = controlPath.toStdU16String();
    const QString notOpened = QStringLiteral("Unable to open database.\nTable name = %1.");
    if (unsigned long long result = database->database.OpenDatabase(wide.c_str())) {
        // The box is given the engine object, so it must come before Destroy.
        ShowEngineError(&database->database, u"Open Database", result, mainFrame_.get());
        *failure = notOpened;
        database->Destroy();
        return nullptr;
    }
    auto mode = static_cast<CQuarnix::Mode>(editorSettings.transactionMode);
    // One short wait without questions, unlike BeginWhileHeld: a database held by another program
    // fails at once, and the configured mode is never changed to shared.
    if (unsigned long long result = database->database.BeginTransaction(mode, kTableFileBeginTimeout)) {
        ShowEngineError(&database->database, u"Begin Transaction", result, mainFrame_.get());
        *failure = notOpened;
        database->Destroy();
        return nullptr;
    }
    database->transactionMode = mode;
    unsigned long long listed = 0;
    long long tableId = FindTableOfPath(database, filePart, &listed);
    if (listed != 0) {
        *failure = QStringLiteral("Unable to get members.\nTable name = %1.\nError code = %2");
        *code = listed;
    }
    CEditorTableDoc* document = nullptr;
    if (tableId >= 0) {
        // Linked first: the table window's record must be findable while it opens.
        database->Link();
        document = database->OpenTable(static_cast<uint32_t>(tableId));
        if (document == nullptr) {
            *failure = QStringLiteral("Unable to open Table.\nTable name = %1.\nError code = %2");
            *code = 0;
        }
    }
    // Reached with no document when the listing failed, the table was not listed or it did not
    // open. The record is destroyed only if no owner document and no table refers to it, since
    // those would be left with a dangling pointer.
    if (document == nullptr && database->ownerDocument == nullptr && database->tables == nullptr)
        database->Destroy();
    return document;
}

void CQRNEditorApp::ShowFailure(const QString& format, const QString& path, unsigned long long code,
                                bool decimal) {
    // Only the low 32 bits are shown, in hexadecimal unless decimal is set: 25 appears as "19", or
    // as "25" in decimal. A format without "%2" gets the path alone, because QString::arg warns
    // about an argument that has no place marker.
    QString number = decimal ? QString::number(static_cast<uint32_t>(code))
                             : QString::number(static_cast<uint32_t>(code), 16).toUpper();
    // One pass, so that a path holding "%2" stays as it is.
    QString text = format.contains(QStringLiteral("%2")) ? format.arg(path, number) : format.arg(path);
    QMessageBox::critical(mainFrame_.get(), QString::fromUtf16(APPLICATION_TITLE), text);
}

void CQRNEditorApp::OnFileNew() {
    QStringList names;
    std::vector<int> kinds;
    const std::vector<CDocTemplate>& all = documentKinds();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].documentString == nullptr || !all[i].create)
            continue;
        // names and kinds grow together, since skipped kinds make list positions differ from table
        // indexes. With tables left out, "Wendal Query" is names[1] and kinds[1] is 2. The lookup
        // below takes the first equal name, so the names must differ.
        names << QString::fromUtf16(all[i].documentString).split(u'\n').value(2);
        kinds.push_back(static_cast<int>(i));
    }
    if (names.isEmpty())
        return;
    // Starts true because a single name is taken without asking, and then nothing sets it.
    bool ok = true;
    QString chosen = names.size() == 1 ? names[0]
                                       : QInputDialog::getItem(mainFrame_.get(), QStringLiteral("New"),
                                                               QStringLiteral("New"), names, 0, false, &ok);
    if (!ok)
        return;
    std::unique_ptr<CEditorDocument> document = all[kinds[names.indexOf(chosen)]].create();
    // False also when the user cancels the kind's own file dialog. The document is then destroyed
    // with its unique_ptr. A created database enters the recent list in CreateAt, so nothing is
    // added here.
    if (!document->NewDocument()) {
        QApplication::beep();
        return;
    }
    mainFrame_->AddDocumentFrame(document.release());
}

void CQRNEditorApp::OnFileOpen() {
    QStringList filters;
    for (const CDocTemplate& kind : documentKinds())
        if (!kind.FilterName().isEmpty())
            filters << kind.FilterName();
    filters << QStringLiteral("All Files (*)");
    QString path = QFileDialog::getOpenFileName(mainFrame_.get(), QStringLiteral("Open"), QString(),
                                                filters.join(QStringLiteral(";;")));
    // The path is empty when the dialog was cancelled.
    if (!path.isEmpty())
        OpenDocumentFile(path);
}

void CQRNEditorApp::OnAppAbout() {
    QMessageBox about(mainFrame_.get());
    about.setWindowTitle(QStringLiteral("About Quarnstore++ GUI Editor"));
    about.setTextFormat(Qt::RichText);
    about.setText(QStringLiteral("<b>Quarnstore++ GUI Editor</b><br>Version 4.8<br>"
                                 "<a href=\"https://www.halvardsoftware.com\">Halvard Software</a>"));
    about.setTextInteractionFlags(Qt::TextBrowserInteraction);
    about.exec();
}

void CQRNEditorApp::OnHelpContents() {
    OpenDocumentationPage(nullptr);
}

void CQRNEditorApp::OnEditorOptions() {
    CEditorOptionsDlg dialog(mainFrame_.get());
    if (dialog.exec() != QDialog::Accepted || !mainFrame_)
        return;
    // A changed date, time or alignment format shows at once everywhere.
    for (CEditorDocument* document : mainFrame_->Documents())
        document->UpdateAllViews();
}
