#pragma once
// Screen awake: while any owner ("build", "ai", "remote") wants it and the
// app is active, the idle timer is off. Live Activity bridge: loads the
// activity framework by path once, finds its controller class by name and
// forwards progress to it; without it every call does nothing and the
// status says why.

#include <QSet>
#include <QString>

class HVScreenAwake {
public:
    static HVScreenAwake& shared();
    static void resetForTesting();
    HVScreenAwake();
    void changed(bool becameActive);
    void apply();
    void set(const QString& owner, bool on);
    const QSet<QString>& reasons() const { return reasons_; }
private:
    QSet<QString> reasons_;
};

void HVScreenAwakeSet(const QString& owner, bool on);

void HVAILiveUpdate(const QString& stage, quint64 count, quint64 steps);
void HVAILiveEnd(bool success);
QString HVAILiveStatus();
// Forgets the loaded bridge so a test can load from another bundle.
void HVAILiveResetForTesting();
