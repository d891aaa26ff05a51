#include "SolvePanel.h"

#include <algorithm>

#include <QFileInfo>
#include <QLineEdit>

const QStringList SolvePanel::IMAGE_TYPES = {"fit", "fits", "jpeg", "jpg", "png", "tif", "tiff", "raw", "nef", "cr2"};

namespace {

const QString FITS_ENDING = QStringLiteral(".fits");

QString imageFilter()
{
    QStringList patterns;
    for (const QString& type : SolvePanel::IMAGE_TYPES)
        patterns.append(QStringLiteral("*.") + type);
    return QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' ')));
}

} // namespace

SolvePanel::SolvePanel(Kind kind, const QString& title, const QString& prompt, QWidget* window)
    : QFileDialog(window, title), m_kind(kind)
{
    setOption(QFileDialog::DontUseNativeDialog);
    // The ten patterns would not fit the type box; its name is enough there.
    setOption(QFileDialog::HideNameFilterDetails);
    setLabelText(QFileDialog::Accept, prompt);
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    if (kind == Kind::OpenImage) {
        setAcceptMode(QFileDialog::AcceptOpen);
        setFileMode(QFileDialog::ExistingFile);
        setNameFilter(imageFilter());
    } else {
        setAcceptMode(QFileDialog::AcceptSave);
        setNameFilter(QStringLiteral("FITS (*.fits)"));
        setDefaultSuffix(QStringLiteral("fits"));
    }
}

std::optional<QString> SolvePanel::pickedFile(int response) const
{
    if (response != QDialog::Accepted || selectedFiles().isEmpty())
        return std::nullopt;
    return selectedFiles().constFirst();
}

bool SolvePanel::isImageName(const QString& name)
{
    const QString fileName = QFileInfo(name).fileName();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot >= 0 && IMAGE_TYPES.contains(fileName.mid(dot + 1), Qt::CaseInsensitive);
}

QString SolvePanel::withFitsEnding(const QString& name)
{
    return name.endsWith(FITS_ENDING, Qt::CaseInsensitive) ? name : name + FITS_ENDING;
}

QString SolvePanel::defaultOutputName(const QString& pickedPath)
{
    QString name = QFileInfo(pickedPath).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        name.truncate(dot);
    return name + QStringLiteral("_wcs");
}

void SolvePanel::accept()
{
    const QStringList files = selectedFiles();
    // A folder's name opens that folder, as the panel does by itself.
    const bool opensFolder =
        std::any_of(files.cbegin(), files.cend(), [](const QString& file) { return QFileInfo(file).isDir(); });
    if (!files.isEmpty() && !opensFolder) {
        // The panel gives its first file; a typed path with a folder selects another one beside it.
        if (m_kind == Kind::OpenImage && !isImageName(files.front()))
            return;
        // Into the name field itself: selectFile leaves a field alone while it has the focus.
        if (m_kind == Kind::SaveFits && files.size() == 1)
            if (auto* nameField = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                nameField->setText(withFitsEnding(files.front()));
    }
    QFileDialog::accept();
}
