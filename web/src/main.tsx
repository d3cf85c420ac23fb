import { render } from 'preact';
import { installErrorReporter } from './errorReporter';
import { applyTheme, initialTheme } from './theme';
import { Root } from './views/Root';
import './styles.css';

applyTheme(initialTheme());
installErrorReporter();
const root = document.getElementById('root');
if (root) render(<Root />, root);
