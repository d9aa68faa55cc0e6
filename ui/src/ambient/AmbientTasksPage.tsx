import { useEffect, useState } from 'react';

import { deleteAmbientTask, refreshPerception, toggleAmbientTask, upsertAmbientTask, useShellStore } from '../permissions/shellStore';
import { pushToast, requestConfirm } from '../lib/toast';
import '../theme';
import { feedbackPatternSuggestions } from '../world/bridge';
import {
  actionSummary, ADD_AS_AMBIENT, ageText, deletePrompt, EMPTY_TEXT, FROM_FEEDBACK, NEW_TASK_BUTTON, SUGGESTIONS_TITLE,
  suggestionTask, TITLE, type AmbientTask, type PatternSuggestion,
} from './logic';
import { NewAmbientTaskDialog } from './NewAmbientTaskDialog';
import { errorText } from '../lib/errorText';

// What the back end refused is said, never swallowed.
const reportFailure = (e: unknown) => void pushToast(errorText(e), { kind: 'err' });

function AmbientTaskRow({ task, now }: { task: AmbientTask; now: number }) {
  const remove = async () => {
    if (!(await requestConfirm({ title: deletePrompt(task.name), confirmLabel: 'Delete', danger: true }))) return;
    deleteAmbientTask(task.id).then(() => refreshPerception()).catch(reportFailure);
  };
  // A task that is off says so in words: fading the row would fade its buttons below legible contrast.
  return (
    <div className="vx-card vx-row" data-testid="ambient-row">
      <div className="vx-grow">
        <strong>{task.name}</strong>{' '}
        {!task.enabled && <span className="vx-badge">Off</span>}{' '}
        <code>{task.trigger_kind}</code> <code>{task.trigger_spec}</code>
        {task.last_run_ts != null && (
          <span className="vx-dim">
            {' '}· last ran {ageText(now - task.last_run_ts)} ago · {task.runs_total} total
          </span>
        )}
        <div className="vx-dim">→ {actionSummary(task.action_spec)}</div>
      </div>
      <button type="button" className="vx-btn" onClick={() => toggleAmbientTask(task.id, !task.enabled).then(() => refreshPerception()).catch(reportFailure)}>
        {task.enabled ? 'Disable' : 'Enable'}
      </button>
      <button type="button" className="vx-btn" onClick={remove}>Delete</button>
    </div>
  );
}

export function AmbientTasksPage() {
  const ambient = useShellStore((s) => s.ambient);
  const [suggestions, setSuggestions] = useState<PatternSuggestion[]>([]);
  const [dialog, setDialog] = useState(false);

  useEffect(() => {
    let alive = true;
    refreshPerception().catch(() => undefined);
    feedbackPatternSuggestions<PatternSuggestion[]>().then(
      (l) => alive && setSuggestions(Array.isArray(l) ? l : []),
      () => alive && setSuggestions([]),
    );
    return () => {
      alive = false;
    };
  }, []);

  const now = Date.now();
  return (
    <div className="vx-page" data-testid="ambient-page">
      <div className="vx-row">
        <h1 className="vx-grow">{TITLE}</h1>
        <button type="button" className="vx-btn is-primary" data-testid="new-task" onClick={() => setDialog(true)}>{NEW_TASK_BUTTON}</button>
      </div>
      <p className="vx-muted">
        Trigger types: <code>cron</code> (5-field minute-precision) · <code>file</code> (new file in a directory) ·{' '}
        <code>focus</code> (foreground app matches). When a trigger fires, the mapped action goes through the normal approval flow (auto-approved if a matching scope is active).
      </p>
      {suggestions.length > 0 && (
        <section>
          <h2>
            {SUGGESTIONS_TITLE}
            <span className="vx-badge">{FROM_FEEDBACK}</span>
          </h2>
          {suggestions.map((s) => (
            <div key={s.id} className="vx-card vx-row">
              <div className="vx-grow">
                <strong>{s.proposed_name}</strong> <code>{s.trigger_kind}</code> <code>{s.trigger_spec}</code>
                <div className="vx-dim">{s.rationale}</div>
              </div>
              <button type="button" className="vx-btn" onClick={() => upsertAmbientTask(suggestionTask(s)).then(() => refreshPerception()).catch(reportFailure)}>
                {ADD_AS_AMBIENT}
              </button>
            </div>
          ))}
        </section>
      )}
      {ambient.length === 0 ? <p className="vx-dim">{EMPTY_TEXT}</p> : ambient.map((t) => <AmbientTaskRow key={t.id} task={t} now={now} />)}
      {dialog && <NewAmbientTaskDialog onClose={() => setDialog(false)} />}
    </div>
  );
}

export default AmbientTasksPage;
