// The "messages" screen: the account's conversations (all devices, one per other device, named groups) and the
// thread of the open one. Everything from outside is drawn as text; links open through the node.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, apiIfChanged, apiUpload, failureText, sessionToken, type Tagged } from '../api';
import {
  MAX_FILE_BYTES,
  MSG_POLL_MS,
  REACTIONS,
  TYPING_REPORT_MS,
  arrivalToast,
  attachmentSize,
  attachmentUrl,
  badgeText,
  blockedOf,
  conversationUnread,
  conversationsOf,
  dayLabel,
  dayStart,
  deliveryLine,
  fileOutcome,
  forwardOutcome,
  groupsOf,
  hitTime,
  isCompact,
  lastLine,
  matchCount,
  matches,
  messagesOf,
  newArrivals,
  reactionTitle,
  sameDay,
  searchHits,
  sendOutcome,
  sendReplyOf,
  splitLinks,
  subtitle,
  timeText,
  typingOf,
  type Conversation,
  type Group,
  type Message,
} from '../messages';
import { otherNodes, type DeviceNode } from '../devices';
import { raiseMsgRead, readMsgPrefs, readMsgReads, writeMsgPrefs, type MsgPrefs } from '../storage';
import { confirmDialog } from '../ui/dialogs';
import { usePoll } from '../ui/hooks';
import { Icon, type IconName } from '../ui/icons';
import { toast, toastError } from '../ui/toast';
import type { ScreenProps } from './index';
import './messages.css';

const post = <T = unknown,>(path: string, body: Record<string, unknown>) => api<T>(path, { method: 'POST', body });
const quiet = (p: Promise<unknown>) => p.catch(() => undefined);
const show = ([text, isError]: [string, boolean]) => (isError ? toastError : toast)(text);
const MARK_MS = 1400;
const REVOKE_MS = 1500;

const KIND_ICON: Record<Conversation['kind'], IconName> = { all: 'users', group: 'chat', direct: 'desktop' };

function updatePrefs(change: (p: MsgPrefs) => void): MsgPrefs {
  const prefs = readMsgPrefs();
  change(prefs);
  writeMsgPrefs(prefs);
  return prefs;
}

const toggled = (list: string[], id: string): string[] =>
  list.includes(id) ? list.filter((x) => x !== id) : [...list, id];

// The attachment's bytes, fetched with the session header so that no token ever sits in a page attribute.
async function fetchAttachment(rel: string): Promise<Blob> {
  const token = sessionToken();
  const response = await fetch(attachmentUrl(rel, null), { headers: token ? { 'X-Session-Token': token } : {} });
  if (response.status < 200 || response.status > 299) {
    let error = '';
    try {
      const body: unknown = JSON.parse(await response.text());
      if (body && typeof body === 'object' && typeof (body as { error?: unknown }).error === 'string') {
        error = (body as { error: string }).error;
      }
    } catch {
      // not JSON: the status text below
    }
    throw new Error(error || `Download failed: HTTP ${response.status}`);
  }
  return response.blob();
}

// A failed download is left unhandled on purpose: it reaches the error reporter.
async function downloadAttachment(rel: string, name: string): Promise<void> {
  const url = URL.createObjectURL(await fetchAttachment(rel));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), REVOKE_MS);
}

function AttachmentImage({ m }: { m: Message }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let url: string | null = null;
    let alive = true;
    fetchAttachment(m.rel_path)
      .then((blob) => {
        if (!alive) return;
        url = URL.createObjectURL(blob);
        setSrc(url);
      })
      .catch(() => undefined);
    return () => {
      alive = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [m.rel_path]);
  return (
    <img
      class="msg-image"
      src={src ?? undefined}
      alt={m.file_name || 'image'}
      title="Click to save"
      onClick={() => void downloadAttachment(m.rel_path, m.file_name || 'image')}
    />
  );
}

function Attachment({ m }: { m: Message }) {
  if (m.msg_type !== 'file' || !m.rel_path) return null;
  if (m.mime_type.startsWith('image/')) return <AttachmentImage m={m} />;
  return (
    <button type="button" class="msg-file" onClick={() => void downloadAttachment(m.rel_path, m.file_name || 'file')}>
      <Icon name="file" />
      <span class="msg-file-name">{m.file_name}</span>
      <span class="msg-file-size">{attachmentSize(m.file_size)}</span>
      <Icon name="download" />
    </button>
  );
}

function LinkedText({ text }: { text: string }) {
  return (
    <div class="msg-text">
      {splitLinks(text).map((part, i) =>
        'href' in part ? (
          <a
            key={i}
            href={part.href}
            rel="noopener noreferrer"
            onClick={(e) => {
              e.preventDefault();
              void quiet(post('/api/open-url', { url: part.href }));
            }}
          >
            {part.text}
          </a>
        ) : (
          <span key={i}>{part.text}</span>
        ),
      )}
    </div>
  );
}

interface Loaded {
  messages: Message[];
  typing: string[];
  nodes: DeviceNode[];
  groups: Group[];
  blocked: string[];
}

export function Messages(_props: ScreenProps) {
  const [data, setData] = useState<Loaded>({ messages: [], typing: [], nodes: [], groups: [], blocked: [] });
  const [selfId, setSelfId] = useState('');
  const [current, setCurrent] = useState('all');
  const [draft, setDraft] = useState(() => readMsgPrefs().drafts.all ?? '');
  const [sending, setSending] = useState(false);
  const [attaching, setAttaching] = useState(false);
  const [replyTo, setReplyTo] = useState<{ id: string; sender_name: string; text: string } | null>(null);
  const [picker, setPicker] = useState<string | null>(null);
  const [forwarding, setForwarding] = useState<Message | null>(null);
  const [globalQuery, setGlobalQuery] = useState('');
  const [threadSearch, setThreadSearch] = useState<{ open: boolean; text: string }>({ open: false, text: '' });
  const [pinnedOnly, setPinnedOnly] = useState(false);
  const [newGroup, setNewGroup] = useState<{ open: boolean; name: string; ids: string[] }>({ open: false, name: '', ids: [] });
  // The read mark as it stood when the conversation was opened: the "Unread" separator stays where it was.
  const [unreadFrom, setUnreadFrom] = useState(() => readMsgReads().all ?? 0);
  const [, setRedraw] = useState(0);
  const redraw = () => setRedraw((n) => n + 1);
  const seen = useRef(new Set<string>());
  const firstLoad = useRef(true);
  const typingAt = useRef(0);
  const reported = useRef<Record<string, number>>({});
  const pending = useRef<string | null>(null);
  // Set when a conversation opens (the screen opens on "all"): once its messages are drawn, its first unread
  // incoming message becomes the scroll target unless another one was named.
  const seekUnread = useRef(true);
  // Counts openings, so that opening the conversation already shown still scrolls.
  const [openings, setOpenings] = useState(0);
  const alive = useRef(true);
  const threadRef = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);

  // This device's id names every direct conversation: asked again every poll interval until it is known, and
  // nothing is sent before.
  useEffect(() => {
    alive.current = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    const ask = () => {
      api<Record<string, unknown>>('/api/status')
        .then((s) => {
          const id = typeof s.self_node_id === 'string' && s.self_node_id ? s.self_node_id : s.device_id;
          if (!alive.current) return;
          if (typeof id === 'string' && id) setSelfId(id);
          else retry = setTimeout(ask, MSG_POLL_MS);
        })
        .catch(() => {
          if (alive.current) retry = setTimeout(ask, MSG_POLL_MS);
        });
    };
    ask();
    return () => {
      alive.current = false;
      clearTimeout(retry);
    };
  }, []);

  // The store as last read, with its tag: an unchanged store is answered 304 and read from here.
  const store = useRef<{ tag: string | null; messages: Message[]; typing: string[] } | null>(null);

  const poll = async (): Promise<void> => {
    const orEmpty = (p: Promise<unknown>) => p.catch(() => ({}));
    let reply: Tagged<unknown> | null;
    let rest: unknown[];
    const held = store.current;
    try {
      [reply, ...rest] = await Promise.all([
        apiIfChanged<unknown>('/api/messages', held?.tag ?? null),
        orEmpty(api<unknown>('/api/network/nodes')),
        orEmpty(api<unknown>('/api/conversations')),
        orEmpty(api<unknown>('/api/blocks')),
      ]);
    } catch {
      return;
    }
    if (!alive.current) return;
    const latest = reply ? { tag: reply.tag, messages: messagesOf(reply.body), typing: typingOf(reply.body) } : held;
    if (!latest) return;
    store.current = latest;
    const { messages } = latest;
    if (!firstLoad.current) {
      const prefs = readMsgPrefs();
      const arrivals = newArrivals(messages, seen.current);
      const back = arrivals.map((m) => m.conversation_id).filter((id) => prefs.hidden.includes(id));
      if (back.length) {
        updatePrefs((p) => (p.hidden = p.hidden.filter((id) => !back.includes(id))));
        redraw();
      }
      for (const m of arrivals) if (!prefs.muted.includes(m.conversation_id)) toast(arrivalToast(m));
    }
    firstLoad.current = false;
    for (const m of messages) seen.current.add(m.id);
    setData({
      messages,
      typing: latest.typing,
      nodes: otherNodes(rest[0]),
      groups: groupsOf(rest[1]),
      blocked: blockedOf(rest[2]),
    });
  };
  usePoll(() => void poll(), MSG_POLL_MS);

  const prefs = readMsgPrefs();
  const reads = readMsgReads();
  const conversations = conversationsOf(selfId, data.nodes, data.groups, prefs.hidden);
  const conv = conversations.find((c) => c.id === current);
  const convName = (id: string) => conversations.find((c) => c.id === id)?.name;
  const inThread = data.messages.filter((m) => m.conversation_id === current);
  const shown = inThread.filter(
    (m) =>
      (!pinnedOnly || prefs.pinned.includes(m.id)) &&
      (!threadSearch.open || !threadSearch.text.trim() || matches(m, threadSearch.text)),
  );
  const firstUnread = inThread.find((m) => m.direction === 'in' && m.sent_at > unreadFrom)?.id;

  // Read marks: raised in this browser and reported once per new highest position.
  useEffect(() => {
    const top = Math.max(0, ...inThread.map((m) => m.sent_at));
    if (top <= 0) return;
    raiseMsgRead(current, top);
    if (top > (reported.current[current] ?? 0)) {
      reported.current[current] = top;
      void quiet(post('/api/messages/read', { conversation_id: current, up_to: top }));
    }
    redraw();
  }, [current, inThread.length]);

  const scrollTo = (id: string): boolean => {
    const el = threadRef.current?.querySelector<HTMLElement>(`[data-msg-id="${CSS.escape(id)}"]`);
    if (!el) return false;
    el.scrollIntoView?.({ behavior: 'smooth', block: 'center' });
    el.classList.add('marked');
    setTimeout(() => el.classList.remove('marked'), MARK_MS);
    return true;
  };
  const scrollToMessage = (id: string) => {
    if (!scrollTo(id)) pending.current = id;
  };
  useEffect(() => {
    if (seekUnread.current && inThread.length) {
      seekUnread.current = false;
      pending.current ??= firstUnread ?? null;
    }
    if (pending.current && scrollTo(pending.current)) {
      pending.current = null;
      return;
    }
    const box = threadRef.current;
    box?.scrollTo?.({ top: box.scrollHeight, behavior: 'smooth' });
  }, [current, shown.length, openings]);

  const open = (id: string) => {
    setCurrent(id);
    setDraft(readMsgPrefs().drafts[id] ?? '');
    setThreadSearch({ open: false, text: '' });
    setPinnedOnly(false);
    setReplyTo(null);
    setPicker(null);
    setUnreadFrom(reads[id] ?? 0);
    pending.current = null;
    seekUnread.current = true;
    setOpenings((n) => n + 1);
  };

  const reportTyping = (isTyping: boolean) =>
    void quiet(post('/api/messages/typing', { conversation_id: current, is_typing: isTyping }));

  const changeDraft = (text: string) => {
    setDraft(text);
    updatePrefs((p) => {
      if (text) p.drafts[current] = text;
      else delete p.drafts[current];
    });
    if (text.trim()) {
      const now = Date.now();
      if (now - typingAt.current > TYPING_REPORT_MS) {
        typingAt.current = now;
        reportTyping(true);
      }
    } else {
      typingAt.current = 0;
      reportTyping(false);
    }
  };

  const clearDraft = () => {
    setDraft('');
    updatePrefs((p) => delete p.drafts[current]);
  };

  const send = async () => {
    if (!draft.trim() || sending || !selfId) return;
    setSending(true);
    try {
      const reply = await post('/api/messages/send', {
        conversation_id: current,
        text: draft.trim(),
        reply_to: replyTo ?? undefined,
      });
      clearDraft();
      setReplyTo(null);
      typingAt.current = 0;
      reportTyping(false);
      const outcome = sendOutcome(sendReplyOf(reply));
      if (outcome) show(outcome);
      void poll();
    } catch (e) {
      toastError(`Could not send: ${failureText(e)}`);
    } finally {
      if (alive.current) setSending(false);
    }
  };

  const sendFile = async (input: HTMLInputElement) => {
    const chosen = input.files?.[0];
    input.value = '';
    if (!chosen || attaching || !selfId) return;
    if (chosen.size > MAX_FILE_BYTES) {
      toastError('File is too large (50 MB max for now)');
      return;
    }
    setAttaching(true);
    try {
      const form = new FormData();
      form.append('file', chosen, chosen.name);
      form.append('conversation_id', current);
      if (draft.trim()) form.append('text', draft.trim());
      const reply = await apiUpload<unknown>('/api/messages/send-file', form, (s) => `Send failed: HTTP ${s}`);
      if (draft.trim()) clearDraft();
      await poll();
      show(fileOutcome(sendReplyOf(reply)));
    } catch (e) {
      toastError(`Could not send file: ${failureText(e)}`);
    } finally {
      if (alive.current) setAttaching(false);
    }
  };

  const react = async (m: Message, emoji: string) => {
    setPicker(null);
    try {
      await post('/api/messages/react', { conversation_id: current, target_id: m.id, emoji });
      void poll();
    } catch (e) {
      toastError(`Could not react: ${failureText(e)}`);
    }
  };

  const forward = async (m: Message, to: string) => {
    setForwarding(null);
    if (!selfId) return;
    try {
      const reply = await post('/api/messages/send', {
        conversation_id: to,
        text: m.text,
        forwarded_from: { sender_name: m.direction === 'out' ? 'You' : m.sender_name, sent_at: m.sent_at },
      });
      open(to);
      void poll();
      show(forwardOutcome(sendReplyOf(reply)));
    } catch (e) {
      toastError(`Could not forward: ${failureText(e)}`);
    }
  };

  const togglePin = (m: Message) => {
    const next = updatePrefs((p) => (p.pinned = toggled(p.pinned, m.id)));
    toast(next.pinned.includes(m.id) ? 'Pinned' : 'Unpinned');
    redraw();
  };

  const copy = async (m: Message) => {
    try {
      await navigator.clipboard.writeText(m.text);
      toast('Copied');
    } catch {
      toastError("Couldn't copy");
    }
  };

  const remove = async (m: Message) => {
    try {
      await post('/api/messages/delete', { id: m.id });
      void poll();
    } catch (e) {
      toastError(`Could not delete: ${failureText(e)}`);
    }
  };

  const toggleMute = (c: Conversation) => {
    const next = updatePrefs((p) => (p.muted = toggled(p.muted, c.id)));
    toast(next.muted.includes(c.id) ? 'Muted' : 'Unmuted');
    redraw();
  };

  const removeConversation = async (c: Conversation) => {
    const ok = await confirmDialog({
      message: `Remove your copy of "${c.name}"? This clears the messages on this device only.`,
      confirmLabel: 'Remove',
      danger: true,
    });
    if (!ok) return;
    try {
      await post('/api/messages/delete-conversation', { conversation_id: c.id });
      updatePrefs((p) => (p.hidden = p.hidden.includes(c.id) ? p.hidden : [...p.hidden, c.id]));
      if (current === c.id) open('all');
      void poll();
      toast('Conversation removed');
    } catch (e) {
      toastError(`Could not remove: ${failureText(e)}`);
    }
  };

  const createGroup = async () => {
    try {
      const reply = await post<{ id?: unknown }>('/api/conversations/create', {
        name: newGroup.name.trim(),
        members: newGroup.ids,
      });
      setNewGroup({ open: false, name: '', ids: [] });
      await poll();
      if (typeof reply.id === 'string') open(reply.id);
    } catch (e) {
      toastError(`Could not create group: ${failureText(e)}`);
    }
  };

  const blocked = conv?.kind === 'direct' && data.blocked.includes(conv.deviceId);
  const setBlock = async (c: Conversation, value: boolean) => {
    if (value) {
      const ok = await confirmDialog({
        message: `Block "${c.name}"? You'll stop receiving messages from it until you unblock.`,
        confirmLabel: 'Block',
        danger: true,
      });
      if (!ok) return;
    }
    try {
      const reply = await post<unknown>('/api/blocks/set', { device_id: c.deviceId, blocked: value });
      setData((d) => ({ ...d, blocked: blockedOf(reply) }));
      toast(value ? `Blocked ${c.name}` : `Unblocked ${c.name}`);
    } catch (e) {
      toastError(`Could not update block: ${failureText(e)}`);
    }
  };

  const jumpToDate = (value: string) => {
    const start = dayStart(value);
    if (start === null) return;
    const m = inThread.find((x) => x.sent_at >= start);
    if (!m) toastError('No messages on or after that date');
    else scrollToMessage(m.id);
  };

  const hits = useMemo(() => searchHits(data.messages, globalQuery, prefs.hidden), [data.messages, globalQuery, prefs.hidden.join('\n')]);
  const lastOf = (id: string) => {
    let last: Message | undefined;
    for (const m of data.messages) if (m.conversation_id === id) last = m;
    return last;
  };
  const name = conv?.name || 'Messages';
  const placeholderName = conv?.name || 'your devices';
  const typingHere = data.typing.includes(current);

  return (
    <section class="panel msg-screen" data-screen="messages">
      <aside class="msg-side">
        <div class="msg-search">
          <Icon name="search" />
          <input
            type="search"
            placeholder="Search all messages…"
            value={globalQuery}
            onInput={(e) => setGlobalQuery(e.currentTarget.value)}
          />
          {globalQuery ? (
            <button type="button" class="icon-btn" title="Clear" aria-label="Clear" onClick={() => setGlobalQuery('')}>
              <Icon name="x" />
            </button>
          ) : null}
          <button
            type="button"
            class="icon-btn"
            title="New group"
            aria-label="New group"
            onClick={() => setNewGroup({ open: true, name: '', ids: [] })}
          >
            <Icon name="plus" />
          </button>
        </div>
        {globalQuery.trim() ? (
          <ul class="msg-hits">
            {hits.length === 0 ? <li class="muted msg-none">{`No messages match “${globalQuery.trim()}”.`}</li> : null}
            {hits.map((m) => (
              <li key={m.id}>
                <button
                  type="button"
                  class="msg-hit"
                  data-msg-id={m.id}
                  onClick={() => {
                    setGlobalQuery('');
                    open(m.conversation_id);
                    pending.current = m.id;
                  }}
                >
                  <span class="msg-hit-conv">{convName(m.conversation_id) || 'Conversation'}</span>
                  <span class="msg-hit-time">{hitTime(m.sent_at)}</span>
                  <span class="msg-hit-text">{`${m.direction === 'out' ? 'You: ' : `${m.sender_name}: `}${m.text}`}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <ul class="msg-convs">
            {conversations.map((c) => {
              const muted = prefs.muted.includes(c.id);
              const unread = c.id === current ? 0 : conversationUnread(data.messages, c.id, reads[c.id] ?? 0);
              return (
                <li
                  key={c.id}
                  class={c.id === current ? 'msg-conv active' : 'msg-conv'}
                  data-conv-id={c.id}
                  tabIndex={0}
                  onClick={() => open(c.id)}
                  onKeyDown={(e) => {
                    if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) {
                      e.preventDefault();
                      open(c.id);
                    }
                  }}
                >
                  <span class="msg-conv-icon">
                    <Icon name={KIND_ICON[c.kind]} />
                  </span>
                  <span class="msg-conv-main">
                    <span class="msg-conv-name">
                      <span>{c.name}</span>
                      {c.kind === 'direct' && c.online ? <span class="live-dot" /> : null}
                      {muted ? <Icon name="bell-off" class="msg-muted-icon" /> : null}
                    </span>
                    <span class="msg-conv-last muted">{lastLine(c, lastOf(c.id))}</span>
                  </span>
                  {unread > 0 ? <span class={muted ? 'badge dim' : 'badge'} data-testid="conv-badge">{badgeText(unread)}</span> : null}
                  <button
                    type="button"
                    class="icon-btn"
                    title={muted ? 'Unmute' : 'Mute'}
                    aria-label={muted ? 'Unmute' : 'Mute'}
                    onClick={(e) => {
                      e.stopPropagation();
                      toggleMute(c);
                    }}
                  >
                    <Icon name={muted ? 'bell-off' : 'bell'} />
                  </button>
                  <button
                    type="button"
                    class="icon-btn"
                    title="Remove conversation (this device)"
                    aria-label="Remove conversation (this device)"
                    onClick={(e) => {
                      e.stopPropagation();
                      void removeConversation(c);
                    }}
                  >
                    <Icon name="trash" />
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </aside>

      <div class="msg-main">
        <header class="msg-head">
          <span class="msg-conv-icon">
            <Icon name={KIND_ICON[conv?.kind ?? 'all']} />
          </span>
          <div class="msg-head-title">
            <h2>{name}</h2>
            <span class="muted">{subtitle(conv)}</span>
          </div>
          <button
            type="button"
            class={threadSearch.open ? 'icon-btn active' : 'icon-btn'}
            title="Search in this conversation"
            aria-label="Search in this conversation"
            onClick={() => setThreadSearch((s) => ({ open: !s.open, text: '' }))}
          >
            <Icon name="search" />
          </button>
          <button
            type="button"
            class={pinnedOnly ? 'icon-btn active' : 'icon-btn'}
            title={pinnedOnly ? 'Show all messages' : 'Show pinned only'}
            aria-label={pinnedOnly ? 'Show all messages' : 'Show pinned only'}
            onClick={() => setPinnedOnly((v) => !v)}
          >
            <Icon name="pin" />
          </button>
          <input type="date" class="msg-date" title="Jump to date" aria-label="Jump to date" onChange={(e) => jumpToDate(e.currentTarget.value)} />
          {conv?.kind === 'direct' ? (
            <button
              type="button"
              class={blocked ? 'icon-btn active' : 'icon-btn'}
              title={blocked ? 'Unblock this device' : 'Block this device'}
              aria-label={blocked ? 'Unblock this device' : 'Block this device'}
              onClick={() => void setBlock(conv, !blocked)}
            >
              <Icon name="shield" />
            </button>
          ) : null}
        </header>
        {threadSearch.open ? (
          <div class="msg-thread-search">
            <input
              type="search"
              placeholder={`Search in ${conv?.name || 'this conversation'}…`}
              value={threadSearch.text}
              onInput={(e) => setThreadSearch({ open: true, text: e.currentTarget.value })}
            />
            {threadSearch.text.trim() ? <span class="muted msg-count">{matchCount(shown.length)}</span> : null}
            <button
              type="button"
              class="icon-btn"
              title="Close search"
              aria-label="Close search"
              onClick={() => setThreadSearch({ open: false, text: '' })}
            >
              <Icon name="x" />
            </button>
          </div>
        ) : null}
        {blocked && conv ? (
          <div class="msg-blocked">
            <span>You've blocked this device — its messages won't reach you.</span>
            <button type="button" class="link-btn" onClick={() => void setBlock(conv, false)}>
              Unblock
            </button>
          </div>
        ) : null}

        <div class="msg-thread" ref={threadRef}>
          {shown.length === 0 ? (
            <div class="msg-empty">
              <h3>No messages yet</h3>
              <p class="muted">
                Messages are delivered directly over your local network or VPN — never through the cloud — so devices in
                this conversation need the app open.
              </p>
            </div>
          ) : null}
          {shown.map((m, i) => {
            const prev = shown[i - 1];
            const compact = isCompact(prev, m);
            const own = m.direction === 'out';
            const pinned = prefs.pinned.includes(m.id);
            const delivery = deliveryLine(m);
            return (
              <div key={m.id}>
                {!prev || !sameDay(prev.sent_at, m.sent_at) ? <div class="msg-day">{dayLabel(m.sent_at)}</div> : null}
                {m.id === firstUnread ? <div class="msg-day msg-unread">Unread</div> : null}
                <div
                  class={`msg-row${own ? ' own' : ''}${compact ? ' compact' : ''}`}
                  data-msg-id={m.id}
                >
                  {!own && !compact && conv?.kind !== 'direct' ? <div class="msg-sender">{m.sender_name}</div> : null}
                  <div class="msg-bubble">
                    {pinned ? (
                      <span class="msg-pin" title="Pinned">
                        <Icon name="pin" />
                      </span>
                    ) : null}
                    {m.forwarded_from ? <div class="msg-fwd muted">{`Forwarded from ${m.forwarded_from.sender_name}`}</div> : null}
                    {m.reply_to ? (
                      <div class="msg-quote">
                        <strong>{m.reply_to.sender_name}</strong>
                        <span>{m.reply_to.text}</span>
                      </div>
                    ) : null}
                    <Attachment m={m} />
                    {m.text ? <LinkedText text={m.text} /> : null}
                    <div class="msg-meta">
                      <span>{timeText(m.sent_at)}</span>
                      {own ? (
                        m.read_by.length ? (
                          <span class="msg-delivery">· Read</span>
                        ) : (
                          <span class={delivery.warn ? 'msg-delivery warn' : 'msg-delivery'}>{delivery.text}</span>
                        )
                      ) : null}
                    </div>
                  </div>
                  {Object.keys(m.reactions).length ? (
                    <div class="msg-reactions">
                      {Object.entries(m.reactions).map(([emoji, ids]) => (
                        <button
                          type="button"
                          key={emoji}
                          class={ids.includes(selfId) ? 'msg-pill mine' : 'msg-pill'}
                          title={reactionTitle(ids.length)}
                          onClick={() => void react(m, emoji)}
                        >
                          {`${emoji} ${ids.length}`}
                        </button>
                      ))}
                    </div>
                  ) : null}
                  <div class="msg-actions">
                    <button type="button" title="React" aria-label="React" onClick={() => setPicker(picker === m.id ? null : m.id)}>
                      😊
                    </button>
                    <button
                      type="button"
                      onClick={() =>
                        setReplyTo({ id: m.id, sender_name: own ? 'You' : m.sender_name, text: m.text })
                      }
                    >
                      Reply
                    </button>
                    <button type="button" onClick={() => setForwarding(m)}>
                      Forward
                    </button>
                    <button type="button" onClick={() => togglePin(m)}>
                      {pinned ? 'Unpin' : 'Pin'}
                    </button>
                    <button type="button" onClick={() => void copy(m)}>
                      Copy
                    </button>
                    <button type="button" onClick={() => void remove(m)}>
                      Delete
                    </button>
                  </div>
                  {picker === m.id ? (
                    <div class="msg-picker">
                      {REACTIONS.map((emoji) => (
                        <button type="button" key={emoji} onClick={() => void react(m, emoji)}>
                          {emoji}
                        </button>
                      ))}
                    </div>
                  ) : null}
                </div>
              </div>
            );
          })}
          {typingHere ? (
            <div class="msg-row">
              <div class="msg-bubble msg-typing" aria-label="typing">
                <span />
                <span />
                <span />
              </div>
            </div>
          ) : null}
        </div>

        {replyTo ? (
          <div class="msg-replying">
            <div>
              <strong>{`Replying to ${replyTo.sender_name}`}</strong>
              <span class="muted">{replyTo.text}</span>
            </div>
            <button type="button" class="icon-btn" title="Cancel reply" aria-label="Cancel reply" onClick={() => setReplyTo(null)}>
              <Icon name="x" />
            </button>
          </div>
        ) : null}
        <div class="msg-compose">
          <button
            type="button"
            class="icon-btn"
            title="Attach a file or photo"
            aria-label="Attach a file or photo"
            disabled={attaching || !selfId}
            onClick={() => fileRef.current?.click()}
          >
            <Icon name={attaching ? 'refresh' : 'up'} class={attaching ? 'spin' : undefined} />
          </button>
          <input type="file" ref={fileRef} hidden onChange={(e) => void sendFile(e.currentTarget)} />
          <textarea
            rows={1}
            placeholder={`Message ${placeholderName}…  (Enter to send)`}
            value={draft}
            onInput={(e) => changeDraft(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <button
            type="button"
            class="btn btn-primary"
            title="Send"
            disabled={sending || !draft.trim() || !selfId}
            onClick={() => void send()}
          >
            <Icon name="send" />
            Send
          </button>
        </div>
      </div>

      {forwarding ? (
        <div class="modal-overlay show" onMouseDown={(e) => e.target === e.currentTarget && setForwarding(null)}>
          <div class="modal-box" role="dialog" aria-modal="true" aria-label="Forward to…">
            <h3 class="modal-title">Forward to…</h3>
            <p class="modal-message msg-fwd-text">{forwarding.text}</p>
            <ul class="msg-fwd-list">
              {conversations.map((c) => (
                <li key={c.id}>
                  <button type="button" class="btn btn-block" data-conv-id={c.id} onClick={() => void forward(forwarding, c.id)}>
                    {c.name}
                  </button>
                </li>
              ))}
            </ul>
            <div class="modal-actions">
              <button type="button" class="btn" onClick={() => setForwarding(null)}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      ) : null}

      {newGroup.open ? (
        <div class="modal-overlay show">
          <div class="modal-box" role="dialog" aria-modal="true" aria-label="New group">
            <h3 class="modal-title">New group</h3>
            <input
              type="text"
              class="msg-group-name"
              placeholder="Group name (e.g. Home office)"
              value={newGroup.name}
              onInput={(e) => setNewGroup({ ...newGroup, name: e.currentTarget.value })}
            />
            {data.nodes.length === 0 ? (
              <p class="muted">No other devices on your account yet.</p>
            ) : (
              <ul class="msg-group-devices">
                {data.nodes.map((n) => (
                  <li key={n.device_id}>
                    <label>
                      <input
                        type="checkbox"
                        value={n.device_id}
                        checked={newGroup.ids.includes(n.device_id)}
                        onChange={() => setNewGroup({ ...newGroup, ids: toggled(newGroup.ids, n.device_id) })}
                      />
                      <span>{n.device_name}</span>
                    </label>
                  </li>
                ))}
              </ul>
            )}
            <div class="modal-actions">
              <button type="button" class="btn" onClick={() => setNewGroup({ open: false, name: '', ids: [] })}>
                Cancel
              </button>
              <button
                type="button"
                class="btn btn-primary"
                disabled={!newGroup.name.trim() || newGroup.ids.length === 0}
                onClick={() => void createGroup()}
              >
                Create group
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </section>
  );
}

