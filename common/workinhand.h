#ifndef KESTRUM_WORKINHAND_H
#define KESTRUM_WORKINHAND_H

#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

// Work that an operator or a customer has in hand and that the program must
// not end under them (the self-update waits for it). Whoever holds such work
// takes a guard for as long as it lasts, one line where the work lives:
//   WorkInHand hold{this};   // a window: holds while the window is shown
//   WorkInHand hold;         // a run: holds while alive
//   WorkInHand hold{[this]() { return Running(); }};
//                            // holds while the work says it runs (an import,
//                            // an export being written, a report printed)
// WorkInHand::Any() tells whether anything is held now. Guards may be taken
// on any thread; a window's guard is asked about on the GUI thread only.
class WorkInHand
{
public:
    WorkInHand() { Add(this); }
    explicit WorkInHand(const QWidget* window)
        : window(const_cast<QWidget*>(window))
        , watchesWindow(true)
    {
        Add(this);
    }
    explicit WorkInHand(std::function<bool()> running)
        : running(std::move(running))
    {
        Add(this);
    }
    ~WorkInHand() { Remove(this); }
    WorkInHand(const WorkInHand&) = delete;
    WorkInHand& operator=(const WorkInHand&) = delete;

    // Whether this guard holds now: a run always, a window while shown.
    bool Holds() const
    {
        if (running)
            return running();
        return !watchesWindow || (window && window->isVisible());
    }

    static bool Any()
    {
        std::lock_guard<std::mutex> locked(Mutex());
        const std::vector<WorkInHand*>& all = Registry();
        return std::any_of(all.begin(), all.end(), [](const WorkInHand* hold) { return hold->Holds(); });
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<WorkInHand*>& Registry()
    {
        static std::vector<WorkInHand*> registry;
        return registry;
    }
    static void Add(WorkInHand* hold)
    {
        std::lock_guard<std::mutex> locked(Mutex());
        Registry().push_back(hold);
    }
    static void Remove(WorkInHand* hold)
    {
        std::lock_guard<std::mutex> locked(Mutex());
        std::vector<WorkInHand*>& all = Registry();
        all.erase(std::remove(all.begin(), all.end(), hold), all.end());
    }

    std::function<bool()> running;
    QPointer<QWidget> window;
    bool watchesWindow = false;
};

#endif // KESTRUM_WORKINHAND_H
