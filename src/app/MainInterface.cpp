#include "MainInterface.h"

#include "AppDelegate.h"
#include "IndexManagerDelegate.h"
#include "SolverDelegate.h"
#include "ui_IndexManagerWindow.h"
#include "ui_SolverWindow.h"

#include <QApplication>
#include <QMainWindow>

MainInterface::MainInterface(QObject* parent)
    : QObject(parent), m_solverWindow(std::make_unique<QMainWindow>()),
      m_solverUi(std::make_unique<Ui::SolverWindow>()), m_indexWindow(std::make_unique<QWidget>()),
      m_indexUi(std::make_unique<Ui::IndexManagerWindow>()), m_appDelegate(new AppDelegate(this)),
      m_solver(new SolverDelegate(this)), m_indexManager(new IndexManagerDelegate(this))
{
    m_solverUi->setupUi(m_solverWindow.get());
    m_indexUi->setupUi(m_indexWindow.get());
    m_appDelegate->solver = m_solver;
    m_appDelegate->indexManager = m_indexManager;
    connectSolverWindow();
    connectIndexManagerWindow();
}

MainInterface::~MainInterface() = default;

void MainInterface::connectSolverWindow()
{
    Ui::SolverWindow& ui = *m_solverUi;
    m_solver->setOutlets({.window = m_solverWindow.get(),
                          .logText = ui.logText,
                          .solveMenu = ui.solveMenu,
                          .abortMenu = ui.abortMenu,
                          .solveButton = ui.solveButton,
                          .abortButton = ui.abortButton,
                          .removeFilesButton = ui.removeFilesButton,
                          .writeWCSHeadersButton = ui.writeWCSHeadersButton});

    connect(ui.solveMenu, &QAction::triggered, m_solver, &SolverDelegate::solve);
    connect(ui.solveButton, &QPushButton::clicked, m_solver, &SolverDelegate::solve);
    connect(ui.abortMenu, &QAction::triggered, m_solver, &SolverDelegate::abort);
    connect(ui.abortButton, &QPushButton::clicked, m_solver, &SolverDelegate::abort);
    connect(ui.removeFilesButton, &QCheckBox::clicked, m_solver, &SolverDelegate::saveState);
    connect(ui.writeWCSHeadersButton, &QCheckBox::clicked, m_solver, &SolverDelegate::saveState);
    connect(ui.showSolverMenu, &QAction::triggered, m_solver, &SolverDelegate::show);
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
