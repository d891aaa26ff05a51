#include "MainInterface.h"

#include "AppDelegate.h"
#include "IndexManagerDelegate.h"
#include "SolverDelegate.h"
#include "SolverWindow.h"
#include "StandardErrorLog.h"
#include "ui_IndexManagerWindow.h"
#include "ui_SolverWindow.h"

#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>

#include <algorithm>

namespace {

// Between the two windows placed side by side; room for the desktop's window frames too.
constexpr int WINDOW_GAP = 24;
// How far the index manager sits from the solver window's corner when both don't fit side by side.
constexpr QPoint CASCADE_OFFSET(48, 48);

} // namespace

MainInterface::MainInterface(bool trayAvailable, QObject* parent)
    : MainInterface([trayAvailable] { return trayAvailable; }, parent)
{
}

MainInterface::MainInterface(ApplicationTray::TrayQuery isTrayAvailable, QObject* parent)
    : QObject(parent), m_solverMainWindow(std::make_unique<QMainWindow>()),
      m_solverUi(std::make_unique<Ui::SolverWindow>()), m_indexWindow(std::make_unique<QWidget>()),
      m_indexUi(std::make_unique<Ui::IndexManagerWindow>()), m_appDelegate(new AppDelegate(this)),
      m_solver(new SolverDelegate(this)), m_indexManager(new IndexManagerDelegate(this))
{
    m_solverUi->setupUi(m_solverMainWindow.get());
    m_indexUi->setupUi(m_indexWindow.get());
    connectSolverWindow();
    connectIndexManagerWindow();
    addMenuBarToIndexManagerWindow();
    placeWindows();
    m_appDelegate->solver = m_solver;
    m_appDelegate->solverWindow = m_solverWindow;
    m_appDelegate->indexManager = m_indexManager;
    const Ui::SolverWindow& ui = *m_solverUi;
    m_tray = new ApplicationTray(std::move(isTrayAvailable), ui.showSolverMenu, ui.showIndexManagerMenu, ui.quitMenu,
                                 this);
}

MainInterface::~MainInterface() = default;

void MainInterface::connectSolverWindow()
{
    Ui::SolverWindow& ui = *m_solverUi;
    m_solverWindow = new SolverWindow(*m_solver,
                                      {.window = m_solverMainWindow.get(),
                                       .logText = ui.logText,
                                       .solveMenu = ui.solveMenu,
                                       .abortMenu = ui.abortMenu,
                                       .solveButton = ui.solveButton,
                                       .abortButton = ui.abortButton,
                                       .removeFilesButton = ui.removeFilesButton,
                                       .writeWCSHeadersButton = ui.writeWCSHeadersButton},
                                      this);
    m_solverView = std::make_unique<StandardErrorLog>(*m_solverWindow);
    m_solver->setView(m_solverView.get());

    connect(ui.solveMenu, &QAction::triggered, m_solverWindow, &SolverWindow::solve);
    connect(ui.solveButton, &QPushButton::clicked, m_solverWindow, &SolverWindow::solve);
    connect(ui.abortMenu, &QAction::triggered, m_solverWindow, &SolverWindow::abort);
    connect(ui.abortButton, &QPushButton::clicked, m_solverWindow, &SolverWindow::abort);
    connect(ui.removeFilesButton, &QCheckBox::clicked, m_solverWindow, &SolverWindow::saveState);
    connect(ui.writeWCSHeadersButton, &QCheckBox::clicked, m_solverWindow, &SolverWindow::saveState);
    connect(ui.showSolverMenu, &QAction::triggered, m_solverWindow, &SolverWindow::show);
    connect(ui.showIndexManagerMenu, &QAction::triggered, m_indexManager, &IndexManagerDelegate::show);
    connect(ui.productPageMenu, &QAction::triggered, m_appDelegate, &AppDelegate::openProductPage);
    connect(ui.solverSuiteSiteMenu, &QAction::triggered, m_appDelegate, &AppDelegate::openSolverSuiteSite);
    connect(ui.quitMenu, &QAction::triggered, qApp, &QApplication::quit);
}

void MainInterface::connectIndexManagerWindow()
{
    Ui::IndexManagerWindow& ui = *m_indexUi;
    m_indexManager->setOutlets({.window = m_indexWindow.get(),
                                .series4200 = ui.series4200,
                                .series4100 = ui.series4100,
                                .goButton = ui.goButton,
                                .abortButton = ui.abortButton,
                                .queueIndicator = ui.queueIndicator,
                                .fileIndicator = ui.fileIndicator,
                                .statusText = ui.statusText});

    connect(ui.goButton, &QPushButton::clicked, m_indexManager, &IndexManagerDelegate::go);
    connect(ui.abortButton, &QPushButton::clicked, m_indexManager, &IndexManagerDelegate::abort);
    connect(ui.readmeButton, &QPushButton::clicked, m_indexManager, &IndexManagerDelegate::readme);
    for (QWidget* series : {ui.series4100, ui.series4200})
        for (QCheckBox* checkbox : series->findChildren<QCheckBox*>(Qt::FindDirectChildrenOnly))
            connect(checkbox, &QCheckBox::clicked, m_indexManager,
                    [this, checkbox] { m_indexManager->skip2(checkbox); });
}

// The application has one menu bar: the index manager window carries the solver window's menus
// with the same actions, so that their enabled states agree in both windows and their shortcuts
// work in either.
void MainInterface::addMenuBarToIndexManagerWindow()
{
    auto* menuBar = new QMenuBar(m_indexWindow.get());
    menuBar->setObjectName(QStringLiteral("menuBar"));
    for (QMenu* menu : {m_solverUi->fileMenu, m_solverUi->windowMenu, m_solverUi->helpMenu}) {
        menuBar->addMenu(menu);
        for (QAction* action : menu->actions())
            action->setShortcutContext(Qt::ApplicationShortcut);
    }
    m_indexWindow->layout()->setMenuBar(menuBar);
}

// At the first start both windows open together, and the desktop would put both in one place:
// side by side where the screen has room, else the index manager cascaded off the solver window.
void MainInterface::placeWindows()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    QWidget& solver = *m_solverMainWindow;
    QWidget& indexManager = *m_indexWindow;
    const int width = solver.width() + WINDOW_GAP + indexManager.width();
    const int height = std::max(solver.height(), indexManager.height());
    const QPoint corner = area.topLeft() + QPoint(std::max(0, (area.width() - width) / 2),
                                                  std::max(0, (area.height() - height) / 2));
    solver.move(corner);
    indexManager.move(width <= area.width() ? corner + QPoint(solver.width() + WINDOW_GAP, 0)
                                            : corner + CASCADE_OFFSET);
    // The start-up shows the index manager, when it opens at all, before the solver window.
    m_solverMainWindow->installEventFilter(this);
}

void MainInterface::centreSolverWindow()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    QWidget& solver = *m_solverMainWindow;
    solver.move(area.topLeft() + QPoint(std::max(0, (area.width() - solver.width()) / 2),
                                        std::max(0, (area.height() - solver.height()) / 2)));
}

// The solver window's first show comes before the window is mapped, so a move here is where the
// desktop first puts it.
bool MainInterface::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_solverMainWindow.get() && event->type() == QEvent::Show) {
        m_solverMainWindow->removeEventFilter(this);
        if (!m_indexWindow->isVisible())
            centreSolverWindow();
    }
    return QObject::eventFilter(watched, event);
}
