import type { TextKey } from "./en.js";

// Brazilian Portuguese. Keys missing here show their English text.
export const pt: Partial<Record<TextKey, string>> = {
    "nav.share": "Compartilhar",
    "nav.people": "Pessoas",
    "nav.activity": "Atividade",
    "nav.monitor": "Painel",
    "nav.integrations": "API e webhooks",
    "nav.advanced": "Avançado",
    "nav.settings": "Configurações",
    "nav.lockNow": "Bloquear agora",
    "nav.sections": "Seções",

    "status.sharing": "Compartilhando",
    "status.notSharing": "Sem compartilhar",
    "status.error": "Parado por um erro",
    "banner.dismiss": "Fechar",
    "restart.text": "Suas alterações valem quando o compartilhamento reiniciar.",
    "restart.textApi":
        "Suas alterações na API valem quando o compartilhamento reiniciar. Os webhooks não precisam disso: eles valem quando você clica em Salvar webhooks.",
    "restart.button": "Reiniciar compartilhamento",
    "lock.title": "O Tessaline está bloqueado",
    "lock.text": "Digite a senha do app para ver ou alterar a configuração de compartilhamento. O compartilhamento continua funcionando.",
    "lock.label": "Senha do app",
    "lock.button": "Desbloquear",
    "dlg.cancel": "Cancelar",
    "app.beta": "Beta",

    "people.reloadSetup": "Carregar a configuração atual",
    "adv.title": "Avançado",
    "adv.maxUpload": "Maior arquivo que podem enviar (MB)",
    "adv.bfTries": "Senhas erradas antes de bloquear",
    "adv.bfMinutes": "Bloquear por (minutos)",
    "adv.maxConns": "Máximo de conexões ao mesmo tempo",
    "adv.maxPerIp": "Máximo de conexões por endereço",

    "err.apiClash": "Um servidor de arquivos também usa a porta {port}. Escolha outra porta para a API em API e webhooks.",
    "err.hookHttps":
        "Endereços de webhook devem começar com https://. Para um endereço http:// na sua rede, ative Permitir a rede local nesse webhook.",
    "err.hookSelf":
        "O webhook {name} aponta para a porta {port} deste computador, que o próprio Tessaline usa para {what}. Um webhook deve ir para outro programa: rode o receptor em outra porta ou mude a porta do {what}.",
    "err.hookPrivate":
        "Um endereço de webhook leva a este computador ou à sua rede local. Se for isso mesmo, ative Permitir a rede local nesse webhook.",
    "err.hookUrl": "Um endereço de webhook não é válido. Digite um endereço completo, como https://example.com/hook, sem usuário nem senha.",
    "err.hookName": "Nomes de webhook só podem ter letras, números, pontos, hífens e sublinhados, até 64 caracteres.",
    "err.hookEvents": "Cada webhook precisa de pelo menos um evento em Enviar quando.",
    "err.hookTwice": "Há dois webhooks chamados {name}. Dê um nome diferente a cada webhook.",
    "err.hookGlob": "O padrão de nome de arquivo de um webhook não é válido. Use um padrão como *.pdf.",
    "err.sessionGone": "Essa conexão já terminou.",
    "err.startToTry": "Comece a compartilhar para testar a API.",
    "err.tryOnly": "Aqui só é possível testar as requisições da lista.",
    "err.badIPEntry":
        "A lista de {list} tem um item que não é um endereço nem uma faixa: {entry}. Use endereços como 192.168.1.10 ou faixas como 192.168.1.0/24.",
    "err.certProblem":
        "Não é possível usar os arquivos de certificado ou de chave. Confira os arquivos em Chaves e certificados, no Avançado, ou deixe-os vazios para o Tessaline criar os seus.",
    "err.accountLocked": "{user} está bloqueado e não pode entrar. Desbloqueie em Pessoas.",
    "err.accountLockedNoName": "Esta conta está bloqueada e não pode entrar.",
    "err.locked": "O Tessaline está bloqueado. Digite a senha do app para continuar.",
    "err.wrongPw": "Essa senha não está correta.",
    "err.wait": "Senhas erradas demais. Tente de novo em {time}.",
    "err.currentWrong": "A senha atual não está correta.",
    "err.minLength": "Use pelo menos {n} caracteres.",
    "err.pwTooLong": "A senha é longa demais: use no máximo {n} bytes (menos caracteres se houver acentos ou símbolos).",
    "err.passivePorts":
        "As portas passivas do FTP não são válidas. Digite uma faixa como 50000-50100, com portas de 1024 a 65535, ou deixe vazio.",
    "err.autostartManaged": "O Windows controla isso na versão da Store. Altere em Configurações > Aplicativos > Inicialização.",
    "err.portClash": "{a} e {b} estão na mesma porta {port}. Cada servidor precisa da sua própria porta: mude uma delas.",
    "err.apiPortInUseAny": "Outro programa já usa a porta da API. Escolha outra porta para a API em API e webhooks.",
    "err.apiPortBlockedAny":
        "A porta da API está bloqueada ou exige direitos de administrador. Escolha uma porta acima de 1024 em API e webhooks.",
    "err.apiPortInUse": "A porta {port} já é usada por outro programa. Escolha outra porta para a API em API e webhooks.",
    "err.apiPortBlocked":
        "A porta {port} está bloqueada ou exige direitos de administrador. Escolha uma porta da API acima de 1024 em API e webhooks.",
    "err.portInUseAny": "Uma porta já é usada por outro programa. Escolha outra porta no Avançado.",
    "err.portBlockedAny": "Uma porta está bloqueada ou exige direitos de administrador. Escolha uma porta acima de 1024 no Avançado.",
    "err.portInUse": "A porta {port} já é usada por outro programa. Escolha outra porta no Avançado.",
    "err.portBlocked": "A porta {port} está bloqueada ou exige direitos de administrador. Escolha uma porta acima de 1024 no Avançado.",
    "err.chooseRoot": "Primeiro escolha uma pasta para compartilhar.",
    "err.enableProto": "Escolha pelo menos uma forma de conexão.",
    "err.addAccount": "Adicione pelo menos uma pessoa que possa entrar.",
    "err.twice": "{user} aparece duas vezes. Cada pessoa precisa do seu próprio nome de usuário.",
    "err.needsPw": "{user} precisa de uma senha. Digite uma ou clique em Gerar em Pessoas.",
    "err.badUser":
        "{user} não pode ser usado como nome de usuário. Use até 64 letras, números, pontos, hífens, sublinhados ou @, terminando em letra ou número.",
    "err.portRange": "A porta do {name} deve estar entre 1 e 65535.",
    "err.numberRange": "{what}: digite um número de {min} a {max}.",
    "err.running": "O compartilhamento já está em andamento.",
    "err.setupChanged":
        "A configuração foi alterada em outro lugar depois que esta janela a carregou, por exemplo uma conta foi bloqueada ou um endereço foi bloqueado pela API de administração. Suas edições aqui não foram salvas, então essa alteração não foi desfeita. Carregue a configuração atual para continuar; as edições feitas aqui desde então serão descartadas.",
    "err.logDirShared":
        "A pasta de logs não pode ficar dentro de uma pasta compartilhada: quem entrar poderia ler ou apagar os logs. Escolha outra pasta.",
    "err.logDirRelative": "Digite a pasta de logs como um caminho completo, como /home/voce/logs.",
    "err.logDirUnusable": "O Tessaline não consegue gravar nessa pasta de logs ({reason}). Escolha outra pasta.",
    "err.listAllow": "permitidos",
    "err.listBlock": "bloqueados",
};
