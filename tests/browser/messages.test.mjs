// The widget's message table: every language says every message, with the same arguments, and none is left in English.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

// widget.js run in a bare context that is still loading, so that it renders
// nothing and only hands out its table through window.Tessaly.
function widgetMessages() {
  const source = readFileSync(new URL('../../web/widget.js', import.meta.url), 'utf8');
  const window = {};
  const context = {
    window,
    document: { readyState: 'loading', currentScript: null, addEventListener() {} },
    location: { origin: 'http://127.0.0.1' },
  };
  vm.runInNewContext(source, context, { filename: 'widget.js' });
  return window.Tessaly.messages;
}

const messages = widgetMessages();
const english = messages.en;
// Distinct values for the arguments of a message, each of which its text must show.
const kArguments = ['Zebra42', '7', '913'];

test('the widget speaks at least ten languages', () => {
  assert.ok(Object.keys(messages).length >= 10, Object.keys(messages).join(' '));
  for (const lang of Object.keys(messages)) assert.match(lang, /^[a-z]{2,3}$/);
});

test('every language has every message of English, with the same arguments, and nothing more', () => {
  for (const [lang, table] of Object.entries(messages)) {
    assert.deepEqual(Object.keys(table).sort(), Object.keys(english).sort(), `the messages of ${lang}`);
    for (const [key, said] of Object.entries(english)) {
      const where = `${lang}.${key}`;
      const local = table[key];
      assert.equal(typeof local, typeof said, where);
      if (key === 'categories') {
        for (const [category, name] of Object.entries(local)) {
          assert.ok(typeof name === 'string' && name.trim() !== '', `${where}.${category}`);
        }
      } else if (typeof said === 'function') {
        assert.equal(local.length, said.length, `${where} takes ${said.length} argument(s)`);
        const args = kArguments.slice(0, said.length);
        const text = local(...args);
        assert.ok(typeof text === 'string' && text.trim() !== '', where);
        for (const a of args) assert.ok(text.includes(a), `${where} shows its argument ${a}: ${text}`);
        assert.doesNotMatch(text, /undefined|\$\{/, where);
      } else {
        assert.ok(typeof local === 'string' && local.trim() !== '', where);
      }
    }
  }
});

test('no language but English repeats an English text', () => {
  for (const [lang, table] of Object.entries(messages)) {
    if (lang === 'en') continue;
    for (const [key, said] of Object.entries(english)) {
      if (key === 'categories') continue;
      const args = kArguments.slice(0, said.length);
      const text = (m) => (typeof m === 'function' ? m(...args) : m);
      assert.notEqual(text(table[key]), text(said), `${lang}.${key} is still English`);
    }
  }
});
