/*
 * Drives a solve the user starts from the window. solve opens a file dialog; when a file is
 * picked, it claims the solver and either starts the job at once or, when WCS headers are to be
 * written, opens a save dialog first. The claim is held while the save dialog is open: a chosen
 * output starts the job, which then owns the claim, and a cancel gives the claim back. Both
 * dialogs are window-modal and delete themselves when closed.
 */
#include "SolverDelegate.h"

#include "Constants.h"
#include "Process.h"

#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>

namespace {

const QStringList IMAGE_TYPES = {"fit", "fits", "jpeg", "jpg", "png", "tif", "tiff", "raw", "nef", "cr2"};

QString imageFilter()
{
    QStringList patterns;
    for (const QString& type : IMAGE_TYPES)
        patterns.append(QStringLiteral("*.") + type);
    // Gives "Images (*.fit *.fits *.jpeg ...)", one pattern per entry of IMAGE_TYPES.
    return QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' ')));
}

// A window-modal Qt dialog (not the desktop's native one), deleted once it has finished.
QFileDialog* makePanel(QWidget* window, QFileDialog::AcceptMode mode, const QString& title, const QString& prompt)
{
    // Parented to the window and deleted on close through WA_DeleteOnClose, so no caller frees it.
    auto* panel = new QFileDialog(window, title);
    panel->setOption(QFileDialog::DontUseNativeDialog);
    panel->setAcceptMode(mode);
    panel->setLabelText(QFileDialog::Accept, prompt);
    panel->setWindowModality(Qt::WindowModal);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    return panel;
}

std::optional<QString> pickedFile(const QFileDialog* panel, int response)
{
    // A cancel or an empty selection yields nullopt; otherwise only the first selected file is
    // used.
    if (response != QDialog::Accepted || panel->selectedFiles().isEmpty())
        return std::nullopt;
    return panel->selectedFiles().constFirst();
}

} // namespace

QString SolverDelegate::defaultOutputName(const QString& pickedPath)
{
    QString name = QFileInfo(pickedPath).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // "M31.final.jpg" becomes "M31.final_wcs". ".hidden" has its dot at index 0, so it stays whole
    // and gives ".hidden_wcs".
    if (dot > 0)
        name.truncate(dot);
    return name + QStringLiteral("_wcs");
}

void SolverDelegate::solve()
{
    QFileDialog* panel = makePanel(m_outlets.window, QFileDialog::AcceptOpen, QStringLiteral("Solve Image"),
                                   QStringLiteral("Select image file"));
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setDirectory(QDir::homePath());
    panel->setNameFilter(imageFilter());
    connect(panel, &QFileDialog::finished, this, [this, panel](int response) {
        const std::optional<QString> image = pickedFile(panel, response);
        // A busy solver makes the pick end silently; nothing is logged and no second dialog opens.
        if (!image || !claim(QStringLiteral("\nProcessing manual request")))
            return;
        if (!DEFAULTS().boolForKey(QStringLiteral("writeWCSHeaders"))) {
            solvePath(*image);
            return;
        }
        // The save dialog opens in the folder the image was chosen from.
        askForOutputFile(*image, panel->directory().absolutePath());
    });
    panel->open();
}

void SolverDelegate::askForOutputFile(const QString& image, const QString& folder)
{
    QFileDialog* panel = makePanel(m_outlets.window, QFileDialog::AcceptSave, QStringLiteral("Save FITS File with WCS Header"),
                                   QStringLiteral("Select output file"));
    panel->setDirectory(folder);
    panel->setNameFilter(QStringLiteral("FITS (*.fits)"));
    panel->setDefaultSuffix(QStringLiteral("fits"));
    // The default suffix turns a name without an ending, such as "M31_wcs", into "M31_wcs.fits".
    panel->selectFile(defaultOutputName(image));
    connect(panel, &QFileDialog::finished, this, [this, panel, image](int response) {
        if (const std::optional<QString> output = pickedFile(panel, response))
            solvePath(image, *output);
        else
            releaseClaim();
    });
    panel->open();
}

void SolverDelegate::abort()
{
    // The lock is let go before the signal; terminate() never reaches a reaped child.
    if (const std::shared_ptr<Process> running = task())
        running->terminate();
}
