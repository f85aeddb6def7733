#pragma once
// A check box that takes a click anywhere in its rectangle, as the panel's original control
// does; Qt's own only takes clicks on the box and its label.

#include <QCheckBox>

namespace vmx {

class PanelCheckBox final : public QCheckBox {
    Q_OBJECT

  public:
    explicit PanelCheckBox(const QString& text, QWidget* parent = nullptr);

  protected:
    bool hitButton(const QPoint& pos) const override;
};

}  // namespace vmx
