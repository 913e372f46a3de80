#include "editor/app/editorapp.h"

#include "editor/app/documents.h"
#include "editor/app/errorbox.h"
#include "editor/app/indexpane.h"
#include "editor/app/optionsdlg.h"
#include "editor/app/qtsettings.h"
#include "editor/core/commandline.h"
#include "editor/core/settings.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QScreen>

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
    if (!line.empty() && HandOverCommandLine(line))
        return START_HANDED_OVER;

    std::unique_ptr<QSettings> file = OpenEditorSettingsFile();
    QtSettingsKey key(file.get());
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
    handOver_.Listen();

    if (editorSettings.openFlags & OPEN_MAIN_MAXIMIZED)
        frame->showMaximized();
    else
        frame->show();
    DispatchCommandLine(QString::fromStdU16String(line));
    return START_RUNNING;
}

void CQRNEditorApp::ExitInstance() {
    mainFrame_.reset();
}

void CQRNEditorApp::ReceiveHandOver(const QString& line) {
    // Only files are opened: the path of the text must name an existing regular file.
    CommandLineTarget target = ::DispatchCommandLine(line.toStdU16String());
    QString path = QString::fromStdU16String(target.kind == CommandLineKind::DOCUMENT ? StripQuotes(target.path)
                                                                                      : target.path);
    if (!QFileInfo(path).isFile())
        return;
    if (mainFrame_)
        mainFrame_->OnCopyData(line);
}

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
    QString path = mainFrame_->RecentFiles().Entries()[index];
    CEditorDocument* document = DispatchCommandLine(u'"' + path + u'"');
    if (document == nullptr && mainFrame_)
        mainFrame_->RemoveFromRecentFileList(path);
    return document;
}

CEditorDocument* CQRNEditorApp::OpenNewDocument(int kind, const QString& path) {
    const CDocTemplate& kindTemplate = documentKinds()[kind];
    if (!kindTemplate.create || !mainFrame_)
        return nullptr;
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
    QString canonical = QFileInfo(path).absoluteFilePath();
    for (CEditorDocument* document : mainFrame_->Documents()) {
        if (QFileInfo(document->Path()).absoluteFilePath() != canonical)
            continue;
        mainFrame_->ActivateDocument(document);
        return document;
    }
    // A file of no known kind is tried as the first kind, as the framework does.
    int kind = DocumentKindOfPath(path);
    return OpenNewDocument(kind < 0 ? KIND_CONTROL_FILE : kind, path);
}

// Table files open within their database, through the table documents; until those are linked
// in, the request ends in the summary box with code 0.
CEditorDocument* CQRNEditorApp::OpenTableFile(const QString& path) {
    QString text = QStringLiteral("Unable to open table %1.\nError code = %2").arg(path).arg(0, 0, 16);
    QMessageBox::critical(mainFrame_.get(), QString::fromUtf16(APPLICATION_TITLE), text);
    return nullptr;
}

void CQRNEditorApp::OnFileNew() {
    QStringList names;
    std::vector<int> kinds;
    const std::vector<CDocTemplate>& all = documentKinds();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].documentString == nullptr || !all[i].create)
            continue;
        names << QString::fromUtf16(all[i].documentString).split(u'\n').value(2);
        kinds.push_back(static_cast<int>(i));
    }
    if (names.isEmpty())
        return;
    bool ok = true;
    QString chosen = names.size() == 1 ? names[0]
                                       : QInputDialog::getItem(mainFrame_.get(), QStringLiteral("New"),
                                                               QStringLiteral("New"), names, 0, false, &ok);
    if (!ok)
        return;
    std::unique_ptr<CEditorDocument> document = all[kinds[names.indexOf(chosen)]].create();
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
