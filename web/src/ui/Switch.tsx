// On/off control: role "switch", its state in aria-checked; a click asks for the flipped value.
export interface SwitchProps {
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  label?: string;
  title?: string;
}

export function Switch({ checked, onChange, disabled, label, title }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      class={checked ? 'switch on' : 'switch'}
      aria-checked={checked ? 'true' : 'false'}
      aria-label={label}
      title={title}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="switch-knob" />
    </button>
  );
}
