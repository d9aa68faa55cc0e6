// The editor core, bundled with the interface. Languages register lazily (each tokenizer is its own
// module, fetched from our origin when a model first uses it); the language-service workers of the
// full distribution are left out, so one editor worker serves everything.
import 'monaco-editor/editor/common/standaloneStrings';
import 'monaco-editor/features/register.all';
import 'monaco-editor/languages/definitions/register.all';
import * as monaco from 'monaco-editor/editor/editor.api';
import EditorWorker from 'monaco-editor/editor/editor.worker?worker';

(self as unknown as { MonacoEnvironment: unknown }).MonacoEnvironment = {
  getWorker: () => new EditorWorker(),
};

export { monaco };
