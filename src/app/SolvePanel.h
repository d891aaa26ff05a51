#pragma once

#include <QFileDialog>
#include <QString>
#include <QStringList>

// A file panel of the solve flow: window-modal on the solver window, a Qt dialog (not the
// desktop's native one), deleted once it has finished. The open panel confirms only an image
// of the ten types; the save panel confirms any name, giving it the ".fits" ending it lacks.
class SolvePanel : public QFileDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SolvePanel)

public:
    enum class Kind { OpenImage, SaveFits };
    SolvePanel(Kind kind, const QString& title, const QString& prompt, QWidget* window);

    // The picked file's path, or nothing when the panel was cancelled or gives no file.
    std::optional<QString> pickedFile(int response) const;

    // The ten image types, in the order the filter shows them.
    static const QStringList IMAGE_TYPES;
    // True when the name's last extension is one of IMAGE_TYPES, in any case.
    static bool isImageName(const QString& name);
    // The name as it is when it ends in ".fits" (in any case), else the name + ".fits".
    static QString withFitsEnding(const QString& name);
    // The save panel's proposed name for a picked image: its name without the extension + "_wcs".
    static QString defaultOutputName(const QString& pickedPath);

    void accept() override;

private:
    Kind m_kind;
};
